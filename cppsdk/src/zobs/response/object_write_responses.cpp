#include "cppsdk/include/zcesdk/zobs/response/object_write_responses.h"

#include "cppsdk/include/zcesdk/util/string_util.h"
#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

void PutObjectResponse::do_handle_chain(HttpResponse& response) {
    _etag = unquote_etag(response.header("etag"));
}

void AppendObjectResponse::do_handle_chain(HttpResponse& response) {
    uint64_t offset = 0;
    _next_append_offset =
        StringUtil::str2uint64(response.header("x-zce-next-append-offset"), &offset, 10) ? offset
                                                                                           : 0;
    _etag = unquote_etag(response.header("etag"));
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
