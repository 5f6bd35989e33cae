#include "zelno-rpc/builtin/status_service.h"

#include <sstream>

#include <google/protobuf/descriptor.h>

#include "base/iobuf_builder.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/builtin/vars_service.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/describable.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/policy/rtmp_protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/zhead_service.h"

namespace zelno {
namespace rpc {

namespace {

// A counter of the server written as a plottable variable of the vars page.
void PrintCounter(std::ostream& os, bool use_html, const char* title, const std::string& id,
                  int64_t value) {
    if (use_html) {
        os << "<p class=\"variable\">" << title << "<span id=\"value-" << id << "\">" << value
           << "</span></p><div class=\"detail\"><div id=\"" << id
           << "\" class=\"flot-placeholder\"></div></div>";
    } else {
        os << title << value;
    }
    os << '\n';
}

void PrintTitle(std::ostream& os, bool use_html, const std::string& title) {
    if (use_html) {
        os << "<h3>" << title << "</h3>\n";
    } else {
        os << '[' << title << "]\n";
    }
}

void PrintMethods(std::ostream& os, bool use_html, const Server* server,
                  const google::protobuf::ServiceDescriptor* sd, const DescribeOptions& options) {
    for (int j = 0; j < sd->method_count(); ++j) {
        const google::protobuf::MethodDescriptor* md = sd->method(j);
        const Server::MethodProperty* mp = server->FindMethodPropertyByFullName(md->full_name());
        if (use_html) {
            os << "<h4>" << md->name() << " (<a href=\"/protobufs/"
               << md->input_type()->full_name() << "\">" << md->input_type()->name()
               << "</a>) returns (<a href=\"/protobufs/" << md->output_type()->full_name()
               << "\">" << md->output_type()->name() << "</a>)";
        } else {
            os << '\n' << md->name() << " (" << md->input_type()->name() << ") returns ("
               << md->output_type()->name() << ')';
        }
        if (mp != nullptr) {
            if (mp->http_url != nullptr) {
                os << " @" << *mp->http_url;
            }
            if (mp->status != nullptr && mp->status->max_concurrency() > 0) {
                os << " max_concurrency=" << mp->status->max_concurrency();
            }
        }
        os << (use_html ? "</h4>\n" : "\n");
        if (mp != nullptr && mp->status != nullptr) {
            mp->status->Describe(os, options);
            os << '\n';
        }
    }
}

}  // namespace

void StatusService::default_method(::google::protobuf::RpcController* cntl_base,
                                   const StatusRequest*, StatusResponse*,
                                   ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const Server* server = cntl->server();
    const bool use_html = UseHTML(cntl->http_request());
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    const bool expand = cntl->http_request().uri().GetQuery("expand") != nullptr;

    base::IOBufBuilder os;
    if (use_html) {
        os << "<!DOCTYPE html><html><head>\n"
              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n";
        PutVarsHeading(os, expand);
        os << "</head><body>";
        server->PrintTabsBody(os, "status");
        os << "<div class=\"layer1\">\n";
    }
    const std::string prefix = server->ServerPrefix();
    PrintCounter(os, use_html, "non_service_error: ", server->nerror().name(),
                 server->nerror().get_value());
    ServerStatistics stat;
    server->GetStat(&stat);
    PrintCounter(os, use_html, "connection_count: ", prefix + "_connection_count",
                 static_cast<int64_t>(stat.connection_count));
    if (server->options().max_concurrency > 0) {
        os << "max_concurrency: " << server->options().max_concurrency << '\n';
    }
    os << '\n';

    DescribeOptions options;
    options.verbose = true;
    options.use_html = use_html;
    options.verbose_level = 5;
    options.show_class_type = true;
    const Server::ServiceMap& services = server->fullname_service_map();
    for (Server::ServiceMap::const_iterator it = services.begin(); it != services.end(); ++it) {
        const Server::ServiceProperty& sp = it->second;
        if (sp.is_builtin_service || sp.restful_map != nullptr || sp.service == nullptr ||
            dynamic_cast<const Tabbed*>(sp.service) != nullptr) {
            continue;
        }
        const google::protobuf::ServiceDescriptor* sd = sp.service->GetDescriptor();
        PrintTitle(os, use_html, sd->full_name());
        const Describable* describable = dynamic_cast<const Describable*>(sp.service);
        if (describable != nullptr) {
            std::ostringstream scratch;
            describable->Describe(scratch, options);
            const std::string text = scratch.str();
            if (!text.empty()) {
                os << text;
                if (text.back() != '\n') {
                    os << '\n';
                }
            }
        }
        PrintMethods(os, use_html, server, sd, options);
    }
    const ZheadService* zhead = server->options().zhead_service;
    if (zhead != nullptr && zhead->status() != nullptr) {
        DescribeOptions brief = options;
        brief.verbose = false;
        os << (use_html ? "<h3>" : "[");
        zhead->Describe(os, brief);
        os << (use_html ? "</h3>\n" : "]\n");
        zhead->status()->Describe(os, options);
        os << '\n';
    }
    const struct {
        bool is_server_side;
        const char* title;
    } rtmp_sides[] = {{true, "RtmpServer Messages (in)"}, {false, "RtmpClient Messages (in)"}};
    for (const auto& side : rtmp_sides) {
        MethodStatus* status = policy::RtmpMessageStatusIfUsed(side.is_server_side);
        if (status != nullptr) {
            PrintTitle(os, use_html, side.title);
            status->Describe(os, options);
            os << '\n';
        }
    }
    if (use_html) {
        os << "</div></body></html>";
    }
    os.move_to(cntl->response_attachment());
    cntl->set_response_compress_type(COMPRESS_TYPE_GZIP);
}

void StatusService::GetTabInfo(TabInfoList* info_list) const {
    info_list->add("status", "/status");
}

}  // namespace rpc
}  // namespace zelno
