#include "zelno-rpc/builtin/get_js_service.h"

#include <time.h>

#include "base/iobuf.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/builtin/js_assets.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/http_status_code.h"

namespace zelno {
namespace rpc {

namespace {

// The scripts never change within a program: one fixed modification time serves revalidation.
const char kLastModified[] = "Wed, 16 Sep 2015 01:25:30 GMT";

void ServeCompressible(::google::protobuf::RpcController* cntl_base,
                       ::google::protobuf::Closure* done, int64_t expires_s,
                       const base::IOBuf* plain, const base::IOBuf* gzip) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    HttpHeader& response = cntl->http_response();
    response.set_content_type("application/javascript");
    SetExpires(&response, expires_s);
    const std::string* since = cntl->http_request().GetHeader("If-Modified-Since");
    if (since != nullptr && *since == kLastModified) {
        response.set_status_code(HTTP_STATUS_NOT_MODIFIED);
        return;
    }
    response.SetHeader("Last-Modified", kLastModified);
    if (gzip != nullptr && SupportGzip(cntl)) {
        response.SetHeader("Content-Encoding", "gzip");
        cntl->response_attachment().append(*gzip);
    } else {
        cntl->response_attachment().append(*plain);
    }
}

}  // namespace

void SetExpires(HttpHeader* response_header, int64_t seconds) {
    const time_t now = time(nullptr);
    char buf[256];
    if (Time2GMT(now, buf, sizeof(buf)) != 0) {
        response_header->SetHeader("Date", buf);
    }
    if (Time2GMT(now + seconds, buf, sizeof(buf)) != 0) {
        response_header->SetHeader("Expires", buf);
    }
}

void GetJsService::sorttable(::google::protobuf::RpcController* cntl_base, const GetJsRequest*,
                             GetJsResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("application/javascript");
    SetExpires(&cntl->http_response(), 80000);
    cntl->response_attachment().append(*sorttable_js_iobuf());
}

void GetJsService::jquery_min(::google::protobuf::RpcController* cntl_base, const GetJsRequest*,
                              GetJsResponse*, ::google::protobuf::Closure* done) {
    ServeCompressible(cntl_base, done, 600, jquery_min_js_iobuf(), jquery_min_js_iobuf_gzip());
}

void GetJsService::flot_min(::google::protobuf::RpcController* cntl_base, const GetJsRequest*,
                            GetJsResponse*, ::google::protobuf::Closure* done) {
    ServeCompressible(cntl_base, done, 80000, flot_min_js_iobuf(), flot_min_js_iobuf_gzip());
}

void GetJsService::viz_min(::google::protobuf::RpcController* cntl_base, const GetJsRequest*,
                           GetJsResponse*, ::google::protobuf::Closure* done) {
    ServeCompressible(cntl_base, done, 80000, viz_min_js_iobuf(), viz_min_js_iobuf_gzip());
}

}  // namespace rpc
}  // namespace zelno
