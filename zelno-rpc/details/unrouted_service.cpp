#include "zelno-rpc/details/unrouted_service.h"

#include <new>
#include <typeinfo>

#include "base/class_name.h"
#include "base/logging.h"
#include "zelno-rpc/details/method_status.h"

namespace zelno {
namespace rpc {

namespace {

MethodStatus* NewStatus() {
    MethodStatus* status = new (std::nothrow) MethodStatus;
    if (status == nullptr) {
        LOG(FATAL) << "Fail to new MethodStatus";
    }
    return status;
}

}  // namespace

UnroutedService::UnroutedService(const UnroutedServiceOptions& options)
    : _status(options.generate_status ? NewStatus() : nullptr),
      _additional_space(options.additional_space) {}

UnroutedService::~UnroutedService() { delete _status; }

void UnroutedService::Describe(std::ostream& os, const DescribeOptions&) const {
    os << base::demangle(typeid(*this).name());
}

void UnroutedService::Expose(const base::StringPiece& prefix) {
    _cached_name = base::demangle(typeid(*this).name());
    if (_status == nullptr) {
        return;
    }
    std::string name(prefix.data(), prefix.size());
    name.push_back('_');
    name.append(_cached_name);
    _status->Expose(name);
}

}  // namespace rpc
}  // namespace zelno
