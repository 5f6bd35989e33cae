// Route contexts of "http" calls: pseudo-headers of the request line, the request's own header
// fields (found without regard to case) and the URI's query parameters.

#include <sstream>

#include "base/object_pool.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/http_method.h"
#include "zelno-rpc/policy/http_rpc_protocol.h"
#include "zelno-rpc/route_context.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

const HttpHeader& HeaderOf(void* arg) { return *static_cast<const HttpHeader*>(arg); }

const std::string* GetPath(void* arg) { return &HeaderOf(arg).uri().path(); }
const std::string* GetAuthority(void* arg) { return &HeaderOf(arg).uri().host(); }
const std::string* GetSchema(void* arg) { return &HeaderOf(arg).uri().scheme(); }
void GetMethod(void* arg, std::string* out) { *out = HttpMethod2Str(HeaderOf(arg).method()); }

}  // namespace

class HttpRouteContext : public CommonRouteContext {
public:
    void Bind(const CommonRouteContext::HeaderEntryMap* map, const Controller* controller) {
        const HttpHeader* header =
            controller != nullptr ? controller->http_request_or_null() : nullptr;
        _header = header != nullptr ? header : &DefaultHttpHeader();
        InitHeader(map, const_cast<HttpHeader*>(_header));
        set_controller(controller);
    }

    const std::string* GetHeader(const std::string& name) override {
        const std::string* pseudo = CommonRouteContext::GetHeader(name);
        return pseudo != nullptr ? pseudo : _header->GetHeader(name);
    }
    const std::string* GetQuery(const std::string& name) override {
        return _header->uri().GetQuery(name);
    }
    std::string DebugInfo() override {
        std::ostringstream os;
        os << "log_id=" << (controller() != nullptr ? controller()->log_id() : 0) << " url=";
        _header->uri().Print(os);
        return os.str();
    }
    void Release() override { base::return_object(this); }

private:
    const HttpHeader* _header = nullptr;
};

class HttpRouteContextFactory : public RouteContextFactory {
public:
    HttpRouteContextFactory() {
        _header_entry_map.reserve(16);
        CommonRouteContext::RegisterHeaderEntry(&_header_entry_map, ":path", GetPath);
        CommonRouteContext::RegisterHeaderEntry(&_header_entry_map, ":method", GetMethod);
        CommonRouteContext::RegisterHeaderEntry(&_header_entry_map, ":authority", GetAuthority);
        CommonRouteContext::RegisterHeaderEntry(&_header_entry_map, ":schema", GetSchema);
    }

    RouteContext* CreateRouteContext(const google::protobuf::MethodDescriptor* /*method*/,
                                     const Controller* controller,
                                     const google::protobuf::Message* /*request*/) override {
        HttpRouteContext* context = base::get_object<HttpRouteContext>();
        if (context != nullptr) {
            context->Bind(&_header_entry_map, controller);
        }
        return context;
    }

private:
    CommonRouteContext::HeaderEntryMap _header_entry_map;
};

RouteContextFactory* GetHttpRouteContextFactory() { return new HttpRouteContextFactory; }

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
