#include "cppsdk/include/zcesdk/model/zce_request.h"

#include <string.h>
#include <uuid/uuid.h>

#include <curl/curl.h>

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int ZceRequest::build_http_request(HttpRequest* request, bool cname_enabled) {
    int rc = build_command_specific(request);
    if (rc != 0) {
        return rc;
    }
    if (_request_id.empty()) {
        uuid_t id;
        uuid_generate_random(id);
        char text[37];
        uuid_unparse_lower(id, text);
        _request_id = text;
    }
    request->append_header("x-zce-request-id", _request_id);
    request->set_uri(get_uri(cname_enabled));
    for (const auto& header : _headers) {
        request->append_header(header.first, header.second);
    }
    // A line break inside a header value (a user-metadata value, a symlink target) would start a
    // header, or a request, of the caller's making.
    for (const curl_slist* line = request->header_list(); line != nullptr; line = line->next) {
        if (strpbrk(line->data, "\r\n") != nullptr) {
            SDK_LOG(SDK_LOG_ERROR) << "refuse to send a header with a line break, request id:"
                                   << _request_id;
            return RET_ILLEGAL_ARGUMENT;
        }
    }
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
