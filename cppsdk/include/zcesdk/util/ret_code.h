// The SDK's own return codes, their texts, and the SDK's identification string.
//
// Every SDK operation returns 0, an HTTP status of the store (400 to 599), or one of the codes
// below; the codes stay apart from HTTP statuses and from the product's error codes.

#pragma once

namespace zelno {
namespace zobs {
namespace cppsdk {

enum ret_code_t {
    RET_OK = 0,
    // The store answered with something the SDK cannot take: a bad status line, an error or a
    // malformed reply body.
    RET_SERVICE_ERROR = 1000,
    // A failure on the client side: no endpoint, a failed transfer, an unreadable stream.
    RET_CLIENT_ERROR = 1001,
    RET_KEY_NOT_EXIST = 1002,
    RET_INIT_CURL_FAIL = 1003,
    RET_AUTH_GEN_FAIL = 1004,
    RET_AUTH_SIGN_FAIL = 1005,
    RET_AUTH_WRONG_PREFIX = 1006,
    RET_ILLEGAL_ARGUMENT = 1007,
    RET_LOAD_MULTIPART_FAIL = 1008,
    RET_FILE_INVALID = 1009,
    RET_ILLEGAL_OPERATION = 1010,
    // A batch send stopped by its caller's flag.
    RET_PARALLEL_COPY_EXIT = 1011,
};

// The text of a return code; "Unknown Error" for codes outside the table (negative ones too).
const char* stringfy_ret_code(int code);

// "zelno/zobs/cppsdk@inner-build:" followed by the 40 hexadecimal digits of the source revision;
// the default User-Agent.
const char* sdk_package_string();

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
