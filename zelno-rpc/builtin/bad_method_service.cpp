#include "zelno-rpc/builtin/bad_method_service.h"

#include <google/protobuf/descriptor.h>

#include "base/logging.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/web_escape.h"

namespace zelno {
namespace rpc {

void BadMethodService::no_method(::google::protobuf::RpcController* cntl_base,
                                 const BadMethodRequest* request, BadMethodResponse*,
                                 ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const bool use_html = UseHTML(cntl->http_request());
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    const char* const newline = use_html ? "<br>\n" : "\n";
    const std::string& service_name = request->service_name();
    // The requested name comes from the URL: escaped before it goes into a browser's page.
    std::string text = "Missing method name for service=";
    text += use_html ? WebEscape(service_name) : service_name;
    text += '.';
    const Server* server = cntl->server();
    if (server == nullptr) {
        LOG(FATAL) << "Check failed: svr. ";
        cntl->SetFailed(ENOMETHOD, "%s", text.c_str());
        return;
    }
    const Server::ServiceProperty* sp =
        service_name.find('.') != std::string::npos
            ? server->FindServicePropertyByFullName(service_name)
            : server->FindServicePropertyByName(service_name);
    if (sp != nullptr) {
        if (sp->service != nullptr) {
            const google::protobuf::ServiceDescriptor* sd = sp->service->GetDescriptor();
            text += " Available methods are: ";
            text += newline;
            text += newline;
            for (int i = 0; i < sd->method_count(); ++i) {
                const google::protobuf::MethodDescriptor* md = sd->method(i);
                text += "rpc " + md->name() + " (" + md->input_type()->name() + ") returns (" +
                        md->output_type()->name() + ");";
                text += newline;
            }
        }
        if (sp->restful_map != nullptr) {
            text += " This path is associated with a RestfulMap!";
        }
    }
    cntl->SetFailed(ENOMETHOD, "%s", text.c_str());
}

}  // namespace rpc
}  // namespace zelno
