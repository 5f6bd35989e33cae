// zelno::rpc::ParseResult: what a protocol's parser says about the bytes read on a connection:
// one cut message, or why it could not cut one.

#pragma once

#include <stddef.h>

namespace zelno {
namespace rpc {

class InputMessageBase;

enum ParseError {
    PARSE_OK = 0,
    PARSE_ERROR_TRY_OTHERS = 1,        // the bytes are not this protocol's
    PARSE_ERROR_NOT_ENOUGH_DATA = 2,   // a message has begun; wait for more bytes
    PARSE_ERROR_TOO_BIG_DATA = 3,      // the message is longer than max_body_size
    PARSE_ERROR_NO_RESOURCE = 4,       // a message could not be allocated
    PARSE_ERROR_ABSOLUTELY_WRONG = 5,  // the bytes are this protocol's and broken
};

// A value type. The message, when there is one, belongs to whoever processes the result.
class ParseResult {
public:
    // A cut message.
    explicit ParseResult(InputMessageBase* message)
        : _error(PARSE_OK), _message(message), _description(nullptr) {}
    // No message; `description` (static text, may be null) says more about the error.
    explicit ParseResult(ParseError error, const char* description = nullptr)
        : _error(error), _message(nullptr), _description(description) {}

    bool is_ok() const { return _error == PARSE_OK; }
    ParseError error() const { return _error; }
    // Null unless is_ok().
    InputMessageBase* message() const { return _message; }
    // Null when none was given.
    const char* error_description() const { return _description; }

private:
    ParseError _error;
    InputMessageBase* _message;
    const char* _description;
};

inline ParseResult MakeParseError(ParseError error, const char* description = nullptr) {
    return ParseResult(error, description);
}

}  // namespace rpc
}  // namespace zelno
