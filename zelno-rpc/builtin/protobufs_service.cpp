#include "zelno-rpc/builtin/protobufs_service.h"

#include <vector>

#include <google/protobuf/descriptor.h>

#include "base/iobuf_builder.h"
#include "base/logging.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

ProtobufsService::ProtobufsService(Server* server) : _server(server) {
    CHECK_EQ(0, Init());
}

int ProtobufsService::Init() {
    std::vector<const google::protobuf::Descriptor*> stack;
    const Server::ServiceMap& services = _server->fullname_service_map();
    for (Server::ServiceMap::const_iterator it = services.begin(); it != services.end(); ++it) {
        const Server::ServiceProperty& sp = it->second;
        if (sp.is_builtin_service || sp.restful_map != nullptr || sp.service == nullptr) {
            continue;
        }
        const google::protobuf::ServiceDescriptor* sd = sp.service->GetDescriptor();
        _map[sd->full_name()] = sd->DebugString();
        for (int i = 0; i < sd->method_count(); ++i) {
            stack.push_back(sd->method(i)->input_type());
            stack.push_back(sd->method(i)->output_type());
        }
    }
    while (!stack.empty()) {
        const google::protobuf::Descriptor* d = stack.back();
        stack.pop_back();
        _map[d->full_name()] = d->DebugString();
        for (int i = 0; i < d->field_count(); ++i) {
            const google::protobuf::FieldDescriptor* f = d->field(i);
            if (f->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE &&
                f->type() != google::protobuf::FieldDescriptor::TYPE_GROUP) {
                continue;
            }
            const google::protobuf::Descriptor* sub = f->message_type();
            if (sub != d && _map.find(sub->full_name()) == _map.end()) {
                stack.push_back(sub);
            }
        }
    }
    return 0;
}

void ProtobufsService::default_method(::google::protobuf::RpcController* cntl_base,
                                      const ProtobufsRequest*, ProtobufsResponse*,
                                      ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const std::string& path = cntl->http_request().unresolved_path();
    base::IOBufBuilder os;
    if (!path.empty()) {
        cntl->http_response().set_content_type("text/plain");
        Map::const_iterator it = _map.find(path);
        if (it == _map.end()) {
            cntl->SetFailed(ENOMETHOD, "Fail to find any protobuf message by `%s'", path.c_str());
            return;
        }
        os << it->second;
    } else if (UseHTML(cntl->http_request())) {
        cntl->http_response().set_content_type("text/html");
        os << "<!DOCTYPE html><html><head></head><body>\n";
        for (Map::const_iterator it = _map.begin(); it != _map.end(); ++it) {
            os << "<p><a href=\"/protobufs/" << it->first << "\">" << it->first << "</a></p>\n";
        }
        os << "</body></html>";
    } else {
        cntl->http_response().set_content_type("text/plain");
        for (Map::const_iterator it = _map.begin(); it != _map.end(); ++it) {
            os << it->first << '\n';
        }
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace rpc
}  // namespace zelno
