#include "zelno-rpc/builtin/index_service.h"

#include <sstream>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/iobuf_builder.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/builtin/cpu_profiler.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/malloc_extension.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/span.h"

namespace zelno {
namespace rpc {

DECLARE_bool(enable_threads_service);
DECLARE_bool(enable_dir_service);

namespace {

const char* const kManualUrl = "http://wiki.tovra.com/display/RPC";

struct Layout {
    const char* nl;
    const char* sp;
    const base::EndPoint* html_addr;
};

void Entry(std::ostream& os, const Layout& l, bool sub, const char* path, const char* desc,
           const char* mark = "") {
    if (sub) {
        os << l.sp;
    }
    os << Path(path, l.html_addr) << desc << mark << l.nl;
}

void TextEntry(std::ostream& os, const Layout& l, const std::string& text) {
    os << l.sp << text << l.nl;
}

}  // namespace

void IndexService::default_method(::google::protobuf::RpcController* cntl_base,
                                  const IndexRequest*, IndexResponse*,
                                  ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    const bool use_html = UseHTML(cntl->http_request());
    const bool as_more = cntl->http_request().uri().GetQuery("as_more") != nullptr;
    const Server* server = cntl->server();
    if (use_html && !as_more && server != nullptr) {
        google::protobuf::Service* status = server->FindServiceByFullName("zelno.rpc.status");
        if (status != nullptr) {
            const google::protobuf::MethodDescriptor* method =
                status->GetDescriptor()->FindMethodByName("default_method");
            status->CallMethod(method, cntl, nullptr, nullptr, done_guard.release());
            return;
        }
    }
    cntl->http_response().set_content_type(use_html ? "text/html" : "text/plain");
    const Layout l = use_html ? Layout{"<br>\n", "&nbsp;", Path::LOCAL}
                              : Layout{"\n", "  ", nullptr};
    base::IOBufBuilder os;
    if (use_html) {
        os << "<!DOCTYPE html><html><head>\n"
              "<script language=\"javascript\" type=\"text/javascript\" "
              "src=\"/js/jquery_min\"></script>\n"
           << TabsHead() << "</head>\n<body>\n";
        if (server != nullptr) {
            server->PrintTabsBody(os, "more");
        }
        os << "<pre>";
    }
    os << logo();
    if (use_html) {
        os << "</pre>";
    }
    os << '\n';
    if (use_html) {
        os << "<a href=\"" << kManualUrl << "\">User Manual</a>";
    } else {
        os << "User Manual : " << kManualUrl;
    }
    os << l.nl << l.nl;
    if (!as_more) {
        Entry(os, l, false, "/status", " : Status of services");
        Entry(os, l, false, "/connections", " : List all connections");
        Entry(os, l, false, "/flags", " : List all gflags");
        Entry(os, l, true, "/flags/port", " : List the gflag");
        Entry(os, l, true, "/flags/guard_page_size;help*",
              " : List multiple gflags with glob patterns (Use $ instead of ? to match single "
              "character)");
        TextEntry(os, l,
                  "/flags/NAME?setvalue=VALUE : Change a gflag, validator will be called. User is "
                  "responsible for thread-safety and consistency issues.");
        Entry(os, l, false, "/vars", " : List all exposed zvars");
        Entry(os, l, true, "/vars/rpc_num_sockets", " : List the zvar");
        Entry(os, l, true, "/vars/rpc_server*_count;iobuf_blo$k_*",
              " : List multiple zvars with glob patterns (Use $ instead of ? to match single "
              "character)");
        Entry(os, l, false, "/rpcz", " : Recent RPC calls", FLAGS_enable_rpcz ? "" : "(disabled)");
        Entry(os, l, true, "/rpcz/stats", " : Statistics of rpcz");
        std::ostringstream when;
        PrintRealDateTime(when, base::gettimeofday_us() - 30 * 1000000L, true);
        const std::string before = "/rpcz?time=" + when.str();
        const std::string before_ten = before + "&max_scan=10";
        Entry(os, l, true, before.c_str(), " : RPC calls before the time");
        Entry(os, l, true, before_ten.c_str(), " : N RPC calls at most before the time");
        TextEntry(os, l,
                  "Other filters: min_latency, min_request_size, min_response_size, log_id, "
                  "error_code");
        TextEntry(os, l, "/rpcz?trace=N : Recent RPC calls whose trace_id is N");
        TextEntry(os, l,
                  "/rpcz?trace=N&span=M : Recent RPC calls whose trace_id is N and span_id is M");
        Entry(os, l, false, "/hotspots/cpu", " : Profiling CPU",
              cpu_profiler_enabled ? "" : " (disabled)");
        Entry(os, l, false, "/hotspots/heap", " : Profiling heap",
              IsTCMallocHeapProfilerEnabled() || IsJEMallocHeapProfilerEnabled() ? ""
                                                                                  : " (disabled)");
        Entry(os, l, false, "/hotspots/growth", " : Profiling growth of heap",
              IsTCMallocHeapProfilerEnabled() ? "" : " (disabled)");
    }
    os << "curl -H 'Content-Type: application/json' -d 'JSON' ";
    const base::EndPoint listen = server != nullptr ? server->listen_address() : base::EndPoint();
    if (base::is_endpoint_extended(listen)) {
        os << (use_html ? "&lt;listen_address&gt;" : "<listen_address>");
    } else {
        os << base::endpoint2str(base::EndPoint(base::my_ip(), listen.port)).c_str();
    }
    os << "/ServiceName/MethodName : Call method by http+json" << l.nl;
    Entry(os, l, false, "/version", " : Version of this server, set by Server::set_version()");
    Entry(os, l, false, "/health", " : Test healthy");
    Entry(os, l, false, "/vlog", " : List all VLOG callsites");
    Entry(os, l, false, "/sockets", " : Check status of a Socket");
    Entry(os, l, false, "/zthreads", " : Check status of a zthread");
    Entry(os, l, false, "/ids", " : Check status of a zthread_id");
    Entry(os, l, false, "/protobufs", " : List all protobuf services and messages");
    Entry(os, l, false, "/list", " : json signature of methods");
    Entry(os, l, false, "/threads", " : Check pstack",
          FLAGS_enable_threads_service ? "" : " (disabled)");
    Entry(os, l, false, "/dir", " : Browse directories and files",
          FLAGS_enable_dir_service ? "" : " (disabled)");
    Entry(os, l, false, "/channels", " : Show active channels config");
    Entry(os, l, false, "/config_dump", " : Dump current xDS configs");
    Entry(os, l, false, "/mesh_service_discovery", " : Query xds_lite by service name");
    Entry(os, l, false, "/rpc_metrics/xds_stats", " : Show all xDS statistics ");
    if (use_html) {
        os << "</body></html>";
    }
    os.move_to(cntl->response_attachment());
}

void IndexService::GetTabInfo(TabInfoList* info_list) const {
    info_list->add("more", "/index?as_more");
}

}  // namespace rpc
}  // namespace zelno
