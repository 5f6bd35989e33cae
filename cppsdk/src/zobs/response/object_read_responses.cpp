#include "cppsdk/include/zcesdk/zobs/response/object_read_responses.h"

#include "cppsdk/include/zcesdk/io/memory_stream.h"
#include "cppsdk/include/zcesdk/util/string_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

GetObjectResponse::GetObjectResponse(std::string* buffer)
    : _out(new StringOutputStream(buffer)), _owner_of_out(true), _buffer(buffer) {
    set_output_stream(_out);
}

GetObjectResponse::GetObjectResponse(OutputStream* out, bool owner)
    : _out(out), _owner_of_out(owner) {
    set_output_stream(_out);
}

GetObjectResponse::~GetObjectResponse() {
    if (_owner_of_out) {
        delete _out;
    }
}

void GetObjectResponse::do_handle_chain(HttpResponse& response) {
    if (_buffer != nullptr && _buffer->size() > static_cast<size_t>(_out->tell())) {
        _buffer->resize(static_cast<size_t>(_out->tell()));
    }
    _meta.set_by_header(response.header());
    const std::string& tagging_count = response.header("x-zce-tagging-count");
    if (!tagging_count.empty()) {
        _tagging_count = static_cast<int32_t>(StringUtil::leading_int64(tagging_count));
    }
}

void HeadObjectResponse::do_handle_chain(HttpResponse& response) {
    _meta.set_by_header(response.header());
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
