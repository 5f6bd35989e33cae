#include "cppsdk/include/zcesdk/model/json_response.h"

#include <json/json.h>

#include <memory>

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

JsonResponse::JsonResponse() : _str_output_stream(&_buffer) {
    set_output_stream(&_str_output_stream);
}

void JsonResponse::do_handle_chain(HttpResponse& response) {
    // A repeated reply is written over the earlier one from position 0: only what this reply
    // wrote is its body.
    if (_buffer.size() > static_cast<size_t>(_str_output_stream.tell())) {
        _buffer.resize(static_cast<size_t>(_str_output_stream.tell()));
    }
    SDK_LOG(SDK_LOG_DEBUG) << "response body: " << _buffer;
    if (_buffer.empty()) {
        SDK_LOG(SDK_LOG_DEBUG) << "response json body is empty";
        return;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(_buffer.data(), _buffer.data() + _buffer.size(), &root, &errors)) {
        SDK_LOG(SDK_LOG_ERROR) << "parse response fail";
        set_error(RET_SERVICE_ERROR, "MalformedJson", "");
        return;
    }
    bool is_valid = root.isObject();
    if (is_valid) {
        try {
            deserialize(root);
            deserialize_header(response);
        } catch (const std::exception&) {
            is_valid = false;
        }
    }
    if (!is_valid) {
        SDK_LOG(SDK_LOG_ERROR) << "invalid response json content: " << _buffer;
        set_error(RET_SERVICE_ERROR, "InvalidContent", "");
    }
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
