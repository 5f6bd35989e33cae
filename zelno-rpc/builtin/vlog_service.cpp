#include "zelno-rpc/builtin/vlog_service.h"

#include <ostream>

#include "base/iobuf_builder.h"
#include "base/vlog.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/web_escape.h"

namespace zelno {
namespace rpc {

namespace {

class VLogPrinter : public logging::VLogSitePrinter {
public:
    VLogPrinter(bool use_html, std::ostream& os) : _use_html(use_html), _os(&os) {}

    void print(const Site& site) override {
        const char* const sep = _use_html ? "</td><td>" : " | ";
        if (_use_html) {
            *_os << "<tr><td>" << WebEscape(site.full_module);
        } else {
            *_os << site.full_module;
        }
        *_os << ':' << site.line_no << sep << site.current_verbose_level << sep
             << site.required_verbose_level << sep;
        if (site.current_verbose_level < site.required_verbose_level) {
            *_os << "disabled";
        } else if (_use_html) {
            *_os << "<span style='font-weight:bold;color:#00A000'>enabled</span>";
        } else {
            *_os << "enabled";
        }
        if (_use_html) {
            *_os << "</td></tr>";
        }
        *_os << '\n';
    }

private:
    bool _use_html;
    std::ostream* _os;
};

}  // namespace

void VLogService::default_method(::google::protobuf::RpcController* cntl_base,
                                 const VLogRequest*, VLogResponse*,
                                 ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const bool use_html = UseHTML(cntl->http_request());
    base::IOBufBuilder os;
    if (use_html) {
        cntl->http_response().set_content_type("text/html");
        os << "<!DOCTYPE html><html><head>" << gridtable_style()
           << "<script src=\"/js/sorttable\"></script></head><body><table class=\"gridtable\" "
              "border=\"1\"><tr><th>Module</th><th>Current</th><th>Required</th><th>Status</th>"
              "</tr>\n";
    } else {
        cntl->http_response().set_content_type("text/plain");
        os << "Module | Current | Required | Status\n";
    }
    VLogPrinter printer(use_html, os);
    logging::print_vlog_sites(&printer);
    if (use_html) {
        os << "</table>\n</body></html>\n";
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace rpc
}  // namespace zelno
