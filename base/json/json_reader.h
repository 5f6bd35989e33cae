// base::JSONReader: JSON text into a value tree (base/values.h), with a few extensions: comments
// ("//" to the line end, "/* */"), the escapes \x41 and \v, and optionally trailing commas. A
// failure gives no tree and names the first error with its line and column.
//
//   int code;
//   std::string message;
//   std::unique_ptr<base::Value> root(
//       base::JSONReader::ReadAndReturnError(text, base::JSON_PARSE_RFC, &code, &message));
//   if (!root) LOG(WARNING) << "bad configuration: " << message;  // "Line: 2, column: 5, ..."
//
// Without JSON_DETACHABLE_CHILDREN the text is copied once and plain strings stay views into that
// copy, which the returned root owns: children taken out by the root's own Remove and Swap are
// detached copies, but a value taken out of a nested container may point into the root's text
// and must not outlive the root. With JSON_DETACHABLE_CHILDREN every string is copied. Nesting is
// limited to 99 levels of lists and dictionaries. A reader object is used by one thread at a time;
// the static functions may be called from any thread.

#pragma once

#include <memory>
#include <string>

#include "base/strings/string_piece.h"

namespace base {

class Value;

namespace internal {
class JSONParser;
}

enum JSONParserOptions {
    // Strict apart from comments and the \x and \v escapes.
    JSON_PARSE_RFC = 0,
    // A "," may precede "]" or "}".
    JSON_ALLOW_TRAILING_COMMAS = 1 << 0,
    // Every string is copied, so any child can outlive the root.
    JSON_DETACHABLE_CHILDREN = 1 << 1,
};

class JSONReader {
public:
    enum JsonParseError {
        JSON_NO_ERROR = 0,
        JSON_INVALID_ESCAPE,
        JSON_SYNTAX_ERROR,
        JSON_UNEXPECTED_TOKEN,
        JSON_TRAILING_COMMA,
        JSON_TOO_MUCH_NESTING,
        JSON_UNEXPECTED_DATA_AFTER_ROOT,
        JSON_UNSUPPORTED_ENCODING,
        JSON_UNQUOTED_DICTIONARY_KEY,
        JSON_PARSE_ERROR_COUNT
    };

    static const char kInvalidEscape[];
    static const char kSyntaxError[];
    static const char kUnexpectedToken[];
    static const char kTrailingComma[];
    static const char kTooMuchNesting[];
    static const char kUnexpectedDataAfterRoot[];
    static const char kUnsupportedEncoding[];
    static const char kUnquotedDictionaryKey[];

    JSONReader();
    explicit JSONReader(int options);
    ~JSONReader();

    // The tree (owned by the caller), or null.
    static Value* Read(const StringPiece& json);
    static Value* Read(const StringPiece& json, int options);
    // As Read; on failure the code and the message go to whichever outputs are given.
    static Value* ReadAndReturnError(const StringPiece& json, int options, int* error_code_out,
                                     std::string* error_msg_out);
    // The text of a code; "" for JSON_NO_ERROR and any value that is no error.
    static std::string ErrorCodeToString(JsonParseError error_code);

    // Parses with this reader's options; error_code() and GetErrorMessage() then describe it.
    Value* ReadToValue(const std::string& json);
    JsonParseError error_code() const;
    // "Line: %i, column: %i, <text>", or "" after a success.
    std::string GetErrorMessage() const;

private:
    std::unique_ptr<internal::JSONParser> parser_;
};

}  // namespace base
