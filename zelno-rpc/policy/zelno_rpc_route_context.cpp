// Route contexts of native calls: the called service and method as the headers ":service_name"
// and ":method_name".

#include <google/protobuf/descriptor.h>

#include "base/logging.h"
#include "base/object_pool.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/route_context.h"

namespace zelno {
namespace rpc {
namespace policy {

class RpcRouteContext : public CommonRouteContext {
public:
    void Bind(const HeaderEntryMap* map, const Controller* controller,
              const google::protobuf::MethodDescriptor* method) {
        InitHeader(map, this);
        set_controller(controller);
        _method = method;
    }
    const google::protobuf::MethodDescriptor* method() const { return _method; }

    std::string DebugInfo() override {
        std::string info;
        if (controller() != nullptr) {
            info = "log_id=" + std::to_string(controller()->log_id());
        }
        if (_method != nullptr) {
            info += " service=" + _method->service()->full_name() + " method=" + _method->name();
        }
        return info;
    }
    void Release() override { base::return_object(this); }

private:
    const google::protobuf::MethodDescriptor* _method = nullptr;
};

namespace {

const std::string* GetServiceName(void* arg) {
    const google::protobuf::MethodDescriptor* method = static_cast<RpcRouteContext*>(arg)->method();
    if (method == nullptr) {
        return nullptr;
    }
    return FLAGS_zelno_protocol_use_fullname ? &method->service()->full_name()
                                             : &method->service()->name();
}

const std::string* GetMethodName(void* arg) {
    const google::protobuf::MethodDescriptor* method = static_cast<RpcRouteContext*>(arg)->method();
    return method != nullptr ? &method->name() : nullptr;
}

class RpcRouteContextFactory : public RouteContextFactory {
public:
    RpcRouteContextFactory() {
        CommonRouteContext::RegisterHeaderEntry(&_header_entry_map, ":service_name",
                                                GetServiceName);
        CommonRouteContext::RegisterHeaderEntry(&_header_entry_map, ":method_name",
                                                GetMethodName);
    }

    RouteContext* CreateRouteContext(const google::protobuf::MethodDescriptor* method,
                                     const Controller* controller,
                                     const google::protobuf::Message* /*request*/) override {
        LOG_IF(FATAL, method == nullptr)
            << "Invalid MethodDescriptor, maybe protocol is mismatched";
        RpcRouteContext* context = base::get_object<RpcRouteContext>();
        if (context != nullptr) {
            context->Bind(&_header_entry_map, controller, method);
        }
        return context;
    }

private:
    CommonRouteContext::HeaderEntryMap _header_entry_map;
};

}  // namespace

RouteContextFactory* GetRpcRouteContextFactory() { return new RpcRouteContextFactory; }

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
