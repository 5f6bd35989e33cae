// The parser behind base::JSONReader; see base/json/json_reader.h for the contract.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "base/json/json_reader.h"
#include "base/strings/string_piece.h"

namespace base {

class Value;

namespace internal {

class JSONParser {
public:
    explicit JSONParser(int options);
    ~JSONParser();

    // The tree owned by the caller, or null with the error recorded.
    Value* Parse(const StringPiece& input);

    JSONReader::JsonParseError error_code() const { return error_code_; }
    std::string GetErrorMessage() const;
    int error_line() const { return error_line_; }
    int error_column() const { return error_column_; }

private:
    enum Token {
        T_OBJECT_BEGIN,
        T_OBJECT_END,
        T_ARRAY_BEGIN,
        T_ARRAY_END,
        T_STRING,
        T_NUMBER,
        T_BOOL_TRUE,
        T_BOOL_FALSE,
        T_NULL,
        T_LIST_SEPARATOR,
        T_OBJECT_PAIR_SEPARATOR,
        T_END_OF_INPUT,
        T_INVALID_TOKEN,
    };

    class StringBuilder;

    // The steps keep this rule: a consuming step starts with pos_ on its token's first byte and
    // leaves it on the token's last byte; the caller moves on with NextChar().
    bool CanConsume(size_t length) const;
    void NextChar();
    void NextNChars(int n);
    Token GetNextToken();
    void EatWhitespaceAndComments();
    bool EatComment();
    Value* ParseNextToken();
    Value* ParseToken(Token token);
    Value* ConsumeDictionary();
    Value* ConsumeList();
    Value* ConsumeString();
    bool ConsumeStringRaw(StringBuilder* out);
    // Reads the four hex digits after "\u" (and a low surrogate's escape) into dest; the column
    // adjustment of the error into *adjust when it fails.
    bool DecodeUTF16(StringBuilder* dest, int* adjust);
    Value* ConsumeNumber();
    bool ReadInt(bool allow_leading_zeros);
    Value* ConsumeLiteral();
    void ReportError(JSONReader::JsonParseError code, int column_adjust);
    static std::string FormatErrorMessage(int line, int column, const std::string& description);

    const int options_;
    const char* start_pos_;
    const char* pos_;
    const char* end_pos_;
    int index_;
    int stack_depth_;
    int line_number_;
    int index_last_line_;
    JSONReader::JsonParseError error_code_;
    int error_line_;
    int error_column_;

    JSONParser(const JSONParser&) = delete;
    JSONParser& operator=(const JSONParser&) = delete;
};

}  // namespace internal
}  // namespace base
