#include "cppsdk/include/zcesdk/util/ret_code.h"

#include <string>

#include "base/last_changed_revision.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

const char* stringfy_ret_code(int code) {
    switch (code) {
    case RET_OK:
        return "OK";
    case RET_SERVICE_ERROR:
        return "ZOBS service occurs error";
    case RET_CLIENT_ERROR:
        return "ZOBS client occurs error";
    case RET_INIT_CURL_FAIL:
        return "Init CURL Net handle failed";
    case RET_AUTH_GEN_FAIL:
        return "Generate auth string failed";
    case RET_AUTH_SIGN_FAIL:
        return "signature for auth string failed";
    case RET_AUTH_WRONG_PREFIX:
        return "zce auth with wrong prefix";
    case RET_ILLEGAL_ARGUMENT:
        return "argument is illegal";
    case RET_LOAD_MULTIPART_FAIL:
        return "load multipart cache fail";
    case RET_FILE_INVALID:
        return "file pointer is invalid";
    case RET_ILLEGAL_OPERATION:
        return "operation is illegal";
    default:
        return "Unknown Error";
    }
}

const char* sdk_package_string() {
    static const std::string package =
        std::string("zelno/zobs/cppsdk@inner-build:") + base::last_changed_revision();
    return package.c_str();
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
