#include "base/json/json_parser.h"

#include <string.h>

#include <cmath>
#include <utility>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf8_decoder.h"
#include "base/strings/utf_string_conversion_utils.h"
#include "base/strings/utf_string_conversions.h"
#include "base/values.h"

namespace base {
namespace internal {
namespace {

const int kStackMaxDepth = 100;
const uint32_t kExtendedASCIIStart = 0x80;

// A string that points into the text its hidden root owns; becomes a StringValue when copied.
class JSONStringValue : public Value {
public:
    explicit JSONStringValue(const StringPiece& piece) : Value(TYPE_STRING), string_piece_(piece) {}

    bool GetAsString(std::string* out_value) const override {
        if (out_value != nullptr) {
            string_piece_.CopyToString(out_value);
        }
        return true;
    }
    bool GetAsString(string16* out_value) const override {
        if (out_value != nullptr) {
            *out_value = UTF8ToUTF16(string_piece_);
        }
        return true;
    }
    Value* DeepCopy() const override { return new StringValue(string_piece_.as_string()); }
    bool Equals(const Value* other) const override {
        std::string other_string;
        return other->IsType(TYPE_STRING) && other->GetAsString(&other_string) &&
               StringPiece(other_string) == string_piece_;
    }

private:
    StringPiece string_piece_;
};

// A dictionary root that owns the copy of the text its strings point into. Whatever leaves it
// through its own removals and Swap is a detached deep copy.
class DictionaryHiddenRootValue : public DictionaryValue {
public:
    DictionaryHiddenRootValue(std::string* json, Value* root) : json_(json) {
        DictionaryValue::Swap(static_cast<DictionaryValue*>(root));
    }

    void Swap(DictionaryValue* other) override {
        std::unique_ptr<DictionaryValue> copy(DeepCopy());
        copy->Swap(other);
        Clear();
        json_.reset();
        DictionaryValue::Swap(copy.get());
    }
    bool RemoveWithoutPathExpansion(const std::string& key,
                                    std::unique_ptr<Value>* out_value) override {
        return Detach(out_value, [&](std::unique_ptr<Value>* holder) {
            return DictionaryValue::RemoveWithoutPathExpansion(key, holder);
        });
    }
    bool Remove(const std::string& path, std::unique_ptr<Value>* out_value) override {
        return Detach(out_value, [&](std::unique_ptr<Value>* holder) {
            return DictionaryValue::Remove(path, holder);
        });
    }
    bool RemovePath(const std::string& path, std::unique_ptr<Value>* out_value) override {
        return Detach(out_value, [&](std::unique_ptr<Value>* holder) {
            return DictionaryValue::RemovePath(path, holder);
        });
    }

private:
    template <typename Removal>
    static bool Detach(std::unique_ptr<Value>* out_value, const Removal& remove) {
        if (out_value == nullptr) {
            return remove(nullptr);
        }
        std::unique_ptr<Value> removed;
        if (!remove(&removed)) {
            return false;
        }
        out_value->reset(removed->DeepCopy());
        return true;
    }

    std::unique_ptr<std::string> json_;
};

// The list form of the hidden root.
class ListHiddenRootValue : public ListValue {
public:
    ListHiddenRootValue(std::string* json, Value* root) : json_(json) {
        ListValue::Swap(static_cast<ListValue*>(root));
    }

    void Swap(ListValue* other) override {
        std::unique_ptr<ListValue> copy(DeepCopy());
        copy->Swap(other);
        Clear();
        json_.reset();
        ListValue::Swap(copy.get());
    }
    bool Remove(size_t index, std::unique_ptr<Value>* out_value) override {
        if (out_value == nullptr) {
            return ListValue::Remove(index, out_value);
        }
        std::unique_ptr<Value> removed;
        if (!ListValue::Remove(index, &removed)) {
            return false;
        }
        out_value->reset(removed->DeepCopy());
        return true;
    }

private:
    std::unique_ptr<std::string> json_;
};

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of n hex digits at text; false when one is not a hex digit.
bool ReadHex(const char* text, int n, uint32_t* value) {
    uint32_t result = 0;
    for (int i = 0; i < n; ++i) {
        if (!IsHexDigit(text[i])) {
            return false;
        }
        int digit = 0;
        HexStringToInt(StringPiece(text + i, 1), &digit);
        result = result * 16 + digit;
    }
    *value = result;
    return true;
}

}  // namespace

// The text of a string being read: a view of the input until the first escape or non-ASCII
// character, then an owned copy.
class JSONParser::StringBuilder {
public:
    explicit StringBuilder(const char* pos = nullptr) : pos_(pos), length_(0) {}

    // c is the next byte of the input while the builder is still a view.
    void Append(char c) {
        if (string_ != nullptr) {
            string_->push_back(c);
        } else {
            ++length_;
        }
    }
    void AppendCodePoint(uint32_t code_point) {
        Convert();
        WriteUnicodeCharacter(code_point, string_.get());
    }
    void Convert() {
        if (string_ == nullptr) {
            string_.reset(new std::string(pos_, length_));
        }
    }
    bool CanBeStringPiece() const { return string_ == nullptr; }
    StringPiece AsStringPiece() const { return StringPiece(pos_, length_); }
    const std::string& AsString() {
        Convert();
        return *string_;
    }

private:
    const char* pos_;
    size_t length_;
    std::unique_ptr<std::string> string_;
};

JSONParser::JSONParser(int options)
    : options_(options),
      start_pos_(nullptr),
      pos_(nullptr),
      end_pos_(nullptr),
      index_(0),
      stack_depth_(0),
      line_number_(0),
      index_last_line_(0),
      error_code_(JSONReader::JSON_NO_ERROR),
      error_line_(0),
      error_column_(0) {}

JSONParser::~JSONParser() {}

Value* JSONParser::Parse(const StringPiece& input) {
    std::unique_ptr<std::string> input_copy;
    if ((options_ & JSON_DETACHABLE_CHILDREN) == 0) {
        input_copy.reset(new std::string(input.as_string()));
        start_pos_ = input_copy->data();
    } else {
        start_pos_ = input.data();
    }
    pos_ = start_pos_;
    end_pos_ = start_pos_ + input.length();
    index_ = 0;
    stack_depth_ = 0;
    line_number_ = 1;
    index_last_line_ = 0;
    error_code_ = JSONReader::JSON_NO_ERROR;
    error_line_ = 0;
    error_column_ = 0;

    if (CanConsume(3) && memcmp(pos_, "\xEF\xBB\xBF", 3) == 0) {
        NextNChars(3);
    }
    std::unique_ptr<Value> root(ParseNextToken());
    if (root == nullptr) {
        return nullptr;
    }
    NextChar();
    if (GetNextToken() != T_END_OF_INPUT) {
        ReportError(JSONReader::JSON_UNEXPECTED_DATA_AFTER_ROOT, 1);
        return nullptr;
    }
    if (input_copy != nullptr) {
        if (root->IsType(Value::TYPE_DICTIONARY)) {
            return new DictionaryHiddenRootValue(input_copy.release(), root.get());
        }
        if (root->IsType(Value::TYPE_LIST)) {
            return new ListHiddenRootValue(input_copy.release(), root.get());
        }
        if (root->IsType(Value::TYPE_STRING)) {
            return root->DeepCopy();
        }
    }
    return root.release();
}

std::string JSONParser::GetErrorMessage() const {
    return FormatErrorMessage(error_line_, error_column_,
                              JSONReader::ErrorCodeToString(error_code_));
}

bool JSONParser::CanConsume(size_t length) const {
    return pos_ <= end_pos_ && static_cast<size_t>(end_pos_ - pos_) >= length;
}

void JSONParser::NextChar() {
    ++index_;
    ++pos_;
}

void JSONParser::NextNChars(int n) {
    index_ += n;
    pos_ += n;
}

JSONParser::Token JSONParser::GetNextToken() {
    EatWhitespaceAndComments();
    if (!CanConsume(1)) {
        return T_END_OF_INPUT;
    }
    switch (*pos_) {
        case '{': return T_OBJECT_BEGIN;
        case '}': return T_OBJECT_END;
        case '[': return T_ARRAY_BEGIN;
        case ']': return T_ARRAY_END;
        case '"': return T_STRING;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
        case '-': return T_NUMBER;
        case 't': return T_BOOL_TRUE;
        case 'f': return T_BOOL_FALSE;
        case 'n': return T_NULL;
        case ',': return T_LIST_SEPARATOR;
        case ':': return T_OBJECT_PAIR_SEPARATOR;
        default: return T_INVALID_TOKEN;
    }
}

void JSONParser::EatWhitespaceAndComments() {
    while (CanConsume(1)) {
        switch (*pos_) {
            case '\r':
            case '\n':
                index_last_line_ = index_;
                // CR LF is one line break.
                if (!(*pos_ == '\n' && pos_ > start_pos_ && *(pos_ - 1) == '\r')) {
                    ++line_number_;
                }
                NextChar();
                break;
            case ' ':
            case '\t':
                NextChar();
                break;
            case '/':
                // A "/" that starts no comment stays where it is and is refused as a token.
                if (!EatComment()) {
                    return;
                }
                break;
            default:
                return;
        }
    }
}

bool JSONParser::EatComment() {
    if (!CanConsume(2)) {
        return false;
    }
    if (pos_[1] == '/') {
        NextNChars(2);
        while (CanConsume(1) && *pos_ != '\n' && *pos_ != '\r') {
            NextChar();
        }
        return true;
    }
    if (pos_[1] == '*') {
        NextNChars(2);
        while (CanConsume(1)) {
            if (*pos_ == '*' && CanConsume(2) && pos_[1] == '/') {
                NextNChars(2);
                return true;
            }
            NextChar();
        }
        return true;  // unterminated: the input ends inside the comment
    }
    return false;
}

Value* JSONParser::ParseNextToken() { return ParseToken(GetNextToken()); }

Value* JSONParser::ParseToken(Token token) {
    switch (token) {
        case T_OBJECT_BEGIN: return ConsumeDictionary();
        case T_ARRAY_BEGIN: return ConsumeList();
        case T_STRING: return ConsumeString();
        case T_NUMBER: return ConsumeNumber();
        case T_BOOL_TRUE:
        case T_BOOL_FALSE:
        case T_NULL: return ConsumeLiteral();
        default:
            ReportError(JSONReader::JSON_UNEXPECTED_TOKEN, 1);
            return nullptr;
    }
}

namespace {

// Counts one level of nesting while it lives.
class DepthMarker {
public:
    explicit DepthMarker(int* depth) : depth_(depth) { ++*depth_; }
    ~DepthMarker() { --*depth_; }
    bool IsTooDeep() const { return *depth_ >= kStackMaxDepth; }

private:
    int* depth_;
};

}  // namespace

Value* JSONParser::ConsumeDictionary() {
    DepthMarker depth(&stack_depth_);
    if (depth.IsTooDeep()) {
        ReportError(JSONReader::JSON_TOO_MUCH_NESTING, 1);
        return nullptr;
    }
    std::unique_ptr<DictionaryValue> dict(new DictionaryValue);
    NextChar();
    Token token = GetNextToken();
    while (token != T_OBJECT_END) {
        if (token != T_STRING) {
            ReportError(JSONReader::JSON_UNQUOTED_DICTIONARY_KEY, 1);
            return nullptr;
        }
        StringBuilder key;
        if (!ConsumeStringRaw(&key)) {
            return nullptr;
        }
        NextChar();
        if (GetNextToken() != T_OBJECT_PAIR_SEPARATOR) {
            ReportError(JSONReader::JSON_SYNTAX_ERROR, 1);
            return nullptr;
        }
        NextChar();
        Value* value = ParseNextToken();
        if (value == nullptr) {
            return nullptr;
        }
        dict->SetWithoutPathExpansion(key.AsString(), value);
        NextChar();
        token = GetNextToken();
        if (token == T_LIST_SEPARATOR) {
            NextChar();
            token = GetNextToken();
            if (token == T_OBJECT_END && (options_ & JSON_ALLOW_TRAILING_COMMAS) == 0) {
                ReportError(JSONReader::JSON_TRAILING_COMMA, 1);
                return nullptr;
            }
        } else if (token != T_OBJECT_END) {
            ReportError(JSONReader::JSON_SYNTAX_ERROR, 0);
            return nullptr;
        }
    }
    return dict.release();
}

Value* JSONParser::ConsumeList() {
    DepthMarker depth(&stack_depth_);
    if (depth.IsTooDeep()) {
        ReportError(JSONReader::JSON_TOO_MUCH_NESTING, 1);
        return nullptr;
    }
    std::unique_ptr<ListValue> list(new ListValue);
    NextChar();
    Token token = GetNextToken();
    while (token != T_ARRAY_END) {
        Value* item = ParseToken(token);
        if (item == nullptr) {
            return nullptr;
        }
        list->Append(item);
        NextChar();
        token = GetNextToken();
        if (token == T_LIST_SEPARATOR) {
            NextChar();
            token = GetNextToken();
            if (token == T_ARRAY_END && (options_ & JSON_ALLOW_TRAILING_COMMAS) == 0) {
                ReportError(JSONReader::JSON_TRAILING_COMMA, 1);
                return nullptr;
            }
        } else if (token != T_ARRAY_END) {
            ReportError(JSONReader::JSON_SYNTAX_ERROR, 1);
            return nullptr;
        }
    }
    return list.release();
}

Value* JSONParser::ConsumeString() {
    StringBuilder string;
    if (!ConsumeStringRaw(&string)) {
        return nullptr;
    }
    if (string.CanBeStringPiece() && (options_ & JSON_DETACHABLE_CHILDREN) == 0) {
        return new JSONStringValue(string.AsStringPiece());
    }
    return new StringValue(string.AsString());
}

bool JSONParser::ConsumeStringRaw(StringBuilder* out) {
    if (!CanConsume(1) || *pos_ != '"') {
        ReportError(JSONReader::JSON_UNEXPECTED_TOKEN, 1);
        return false;
    }
    NextChar();
    StringBuilder string(pos_);
    const size_t length = end_pos_ - start_pos_;
    // Inside the loop index_ stands one past the byte pos_ examines.
    while (static_cast<size_t>(index_) < length) {
        pos_ = start_pos_ + index_;
        uint32_t next_char = static_cast<uint8_t>(*pos_);
        ++index_;
        if (next_char >= kExtendedASCIIStart) {
            size_t after = index_;
            next_char = base_icu::utf8_nextCharSafeBody(
                reinterpret_cast<const uint8_t*>(start_pos_), &after, length, next_char, -1);
            index_ = static_cast<int>(after);
            if (!IsValidCharacter(next_char)) {
                ReportError(JSONReader::JSON_UNSUPPORTED_ENCODING, 1);
                return false;
            }
            string.AppendCodePoint(next_char);
            continue;
        }
        if (next_char == '"') {
            --index_;  // pos_ and index_ both on the closing quote
            *out = std::move(string);
            return true;
        }
        if (next_char != '\\') {
            string.Append(static_cast<char>(next_char));
            continue;
        }
        // An escape changes the text, so it can no longer be a view of the input.
        string.Convert();
        if (static_cast<size_t>(index_) >= length) {
            ReportError(JSONReader::JSON_INVALID_ESCAPE, 0);
            return false;
        }
        NextChar();
        switch (*pos_) {
            case 'x': {
                if (static_cast<size_t>(index_) + 2 > length) {
                    ReportError(JSONReader::JSON_INVALID_ESCAPE, 1);
                    return false;
                }
                uint32_t hex_digit = 0;
                if (!ReadHex(start_pos_ + index_, 2, &hex_digit)) {
                    ReportError(JSONReader::JSON_INVALID_ESCAPE, -1);
                    return false;
                }
                NextNChars(2);
                if (hex_digit < kExtendedASCIIStart) {
                    string.Append(static_cast<char>(hex_digit));
                } else {
                    string.AppendCodePoint(hex_digit);
                }
                break;
            }
            case 'u': {
                int adjust = 0;
                if (!DecodeUTF16(&string, &adjust)) {
                    ReportError(JSONReader::JSON_INVALID_ESCAPE, adjust);
                    return false;
                }
                break;
            }
            case '"': string.Append('"'); break;
            case '\\': string.Append('\\'); break;
            case '/': string.Append('/'); break;
            case 'b': string.Append('\b'); break;
            case 'f': string.Append('\f'); break;
            case 'n': string.Append('\n'); break;
            case 'r': string.Append('\r'); break;
            case 't': string.Append('\t'); break;
            case 'v': string.Append('\v'); break;
            default:
                ReportError(JSONReader::JSON_INVALID_ESCAPE, 0);
                return false;
        }
    }
    ReportError(JSONReader::JSON_SYNTAX_ERROR, 0);
    return false;
}

bool JSONParser::DecodeUTF16(StringBuilder* dest, int* adjust) {
    const size_t length = end_pos_ - start_pos_;
    if (static_cast<size_t>(index_) + 4 > length) {
        *adjust = 0;
        return false;
    }
    *adjust = -1;
    uint32_t high = 0;
    if (!ReadHex(start_pos_ + index_, 4, &high)) {
        return false;
    }
    uint32_t code_point = high;
    int consumed = 4;
    if (high >= 0xD800 && high <= 0xDFFF) {
        if (high > 0xDBFF) {
            return false;  // a trail surrogate on its own
        }
        const char* low_escape = start_pos_ + index_ + 4;
        uint32_t low = 0;
        if (static_cast<size_t>(index_) + 10 > length || low_escape[0] != '\\' ||
            low_escape[1] != 'u' || !ReadHex(low_escape + 2, 4, &low) || low < 0xDC00 ||
            low > 0xDFFF) {
            return false;
        }
        code_point = 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00);
        consumed = 10;
    }
    // \u0000 is a NUL byte of the text, like any other code point.
    dest->AppendCodePoint(code_point);
    NextNChars(consumed);
    return true;
}

bool JSONParser::ReadInt(bool allow_leading_zeros) {
    const char first = CanConsume(1) ? *pos_ : '\0';
    int digits = 0;
    while (CanConsume(1) && *pos_ >= '0' && *pos_ <= '9') {
        NextChar();
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    return allow_leading_zeros || digits == 1 || first != '0';
}

Value* JSONParser::ConsumeNumber() {
    const char* num_start = pos_;
    const int start_index = index_;
    int end_index = start_index;
    if (*pos_ == '-') {
        NextChar();
    }
    if (!ReadInt(false)) {
        ReportError(JSONReader::JSON_SYNTAX_ERROR, 1);
        return nullptr;
    }
    end_index = index_;
    if (CanConsume(1) && *pos_ == '.') {
        NextChar();
        if (!ReadInt(true)) {
            ReportError(JSONReader::JSON_SYNTAX_ERROR, 1);
            return nullptr;
        }
        end_index = index_;
    }
    if (CanConsume(1) && (*pos_ == 'e' || *pos_ == 'E')) {
        NextChar();
        if (CanConsume(1) && (*pos_ == '-' || *pos_ == '+')) {
            NextChar();
        }
        if (!ReadInt(true)) {
            ReportError(JSONReader::JSON_SYNTAX_ERROR, 1);
            return nullptr;
        }
        end_index = index_;
    }
    // The digits end only where something else begins: look at what follows, then step back
    // onto the last digit (line counting included, so the whitespace is not counted twice).
    const char* exit_pos = pos_ - 1;
    const int exit_index = index_ - 1;
    const int saved_line_number = line_number_;
    const int saved_index_last_line = index_last_line_;
    switch (GetNextToken()) {
        case T_OBJECT_END:
        case T_ARRAY_END:
        case T_LIST_SEPARATOR:
        case T_END_OF_INPUT:
            break;
        default:
            ReportError(JSONReader::JSON_SYNTAX_ERROR, 1);
            return nullptr;
    }
    pos_ = exit_pos;
    index_ = exit_index;
    line_number_ = saved_line_number;
    index_last_line_ = saved_index_last_line;

    const StringPiece num_string(num_start, end_index - start_index);
    int num_int;
    if (StringToInt(num_string, &num_int)) {
        return new FundamentalValue(num_int);
    }
    double num_double;
    if (StringToDouble(num_string.as_string(), &num_double) && std::isfinite(num_double)) {
        return new FundamentalValue(num_double);
    }
    ReportError(JSONReader::JSON_SYNTAX_ERROR, 1);
    return nullptr;
}

Value* JSONParser::ConsumeLiteral() {
    const struct {
        char first;
        const char* word;
        size_t length;
    } kLiterals[] = {{'t', "true", 4}, {'f', "false", 5}, {'n', "null", 4}};
    for (const auto& literal : kLiterals) {
        if (*pos_ != literal.first) {
            continue;
        }
        if (!CanConsume(literal.length) || memcmp(pos_, literal.word, literal.length) != 0) {
            ReportError(JSONReader::JSON_SYNTAX_ERROR, 1);
            return nullptr;
        }
        NextNChars(static_cast<int>(literal.length) - 1);
        if (literal.first == 'n') {
            return Value::CreateNullValue();
        }
        return new FundamentalValue(literal.first == 't');
    }
    ReportError(JSONReader::JSON_UNEXPECTED_TOKEN, 1);
    return nullptr;
}

void JSONParser::ReportError(JSONReader::JsonParseError code, int column_adjust) {
    error_code_ = code;
    error_line_ = line_number_;
    error_column_ = index_ - index_last_line_ + column_adjust;
}

std::string JSONParser::FormatErrorMessage(int line, int column, const std::string& description) {
    if (line || column) {
        return StringPrintf("Line: %i, column: %i, %s", line, column, description.c_str());
    }
    return description;
}

}  // namespace internal
}  // namespace base
