#include "cppsdk/include/zcesdk/model/zce_response.h"

#include <json/json.h>

#include <memory>

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

// A member of an error body as text: absent or null give "", true and false their names; false
// for numbers, arrays and objects.
bool member_text(const Json::Value& root, const char* name, std::string* text) {
    const Json::Value& member = root[name];
    if (member.isNull()) {
        text->clear();
        return true;
    }
    if (member.isString() || member.isBool()) {
        *text = member.asString();
        return true;
    }
    return false;
}

}  // namespace

ZceResponse::~ZceResponse() { delete _error; }

void ZceResponse::handle_response(HttpResponse& response) {
    clear_error();
    _request_id = response.header("x-zce-request-id");
    _debug_id = response.header("x-zce-debug-id");
    _request_code_str = response.header("x-zce-request-code-str");
    _content_crc32 = response.header("x-zce-content-crc32");
    int status = response.status_code();
    if (status > 399) {
        set_error_by_json(status, response.get_error_message());
    } else if (status < 200) {
        set_error(RET_SERVICE_ERROR, "Check HTTP status error", "");
    } else {
        do_handle_chain(response);
    }
}

void ZceResponse::set_error_by_json(int status_code, const std::string& body) {
    _status_code = status_code;
    if (_error == nullptr) {
        _error = new ServiceException();
    }
    if (body.empty()) {
        _error->set_code("UnknownError");
        return;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
        SDK_LOG(SDK_LOG_ERROR) << "malformed json: '" << body << "'";
        set_error(RET_SERVICE_ERROR, "MalformedJson", "");
        return;
    }
    std::string code;
    std::string message;
    std::string request_id;
    if (!root.isObject() || !member_text(root, "code", &code) ||
        !member_text(root, "message", &message) ||
        !member_text(root, "requestId", &request_id)) {
        SDK_LOG(SDK_LOG_ERROR) << "invalid response json content: " << body;
        set_error(RET_SERVICE_ERROR, "MalformedJson", "");
        return;
    }
    _error->set_code(code);
    _error->set_message(message);
    _error->set_request_id(request_id);
}

void ZceResponse::set_error(int status, const std::string& code, const std::string& message) {
    if (_error == nullptr) {
        _error = new ServiceException();
    }
    _error->set_code(code);
    _error->set_message(message);
    _error->set_request_id(_request_id);
    _status_code = status;
}

void ZceResponse::clear_error() {
    delete _error;
    _error = nullptr;
    _status_code = 0;
}

const ServiceException& ZceResponse::error() const {
    static const ServiceException* empty = new ServiceException();
    return _error != nullptr ? *_error : *empty;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
