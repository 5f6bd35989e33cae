#include "zelno-rpc/describable.h"

#include <strings.h>

#include <sstream>

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <typeinfo>

#include "base/class_name.h"
#include "base/strings/string_number_conversions.h"

namespace zelno {
namespace rpc {

void NonConstDescribable::Describe(std::ostream& os, const DescribeOptions&) {
    os << base::demangle(typeid(*this).name());
}

std::ostream& DescribePtr(std::ostream& os, const void* ptr) {
    if (ptr == nullptr) {
        return os << "nullptr";
    }
    return os << ptr;
}

namespace {

enum State {
    VALUE = 0,        // inside a key or a word
    VALUE_START = 1,  // before a key or a value
    VALUE_END = 2,    // after a closing bracket
    VALUE_SKIP = 3,   // skipping a class name
};

const size_t kErrorContextChars = 32;

// "before: " and up to 32 characters before index, " after:" and up to 32 from index on.
void WriteErrorContext(const std::string& text, size_t index, std::ostream& os) {
    if (index > text.size()) {
        index = text.size();
    }
    const size_t before = index < kErrorContextChars ? index : kErrorContextChars;
    os << "before: " << text.substr(index - before, before)
       << " after:" << text.substr(index, kErrorContextChars);
}

bool IsNanOrInf(const std::string& word) {
    static const char* const kWords[] = {"nan", "+nan", "-nan", "inf", "+inf", "-inf"};
    for (const char* w : kWords) {
        if (strcasecmp(word.c_str(), w) == 0) {
            return true;
        }
    }
    return false;
}

void WriteWordAsValue(const std::string& word, std::ostream& os) {
    int64_t integer = 0;
    double number = 0;
    if (!word.empty() && !IsNanOrInf(word)) {
        if (base::StringToInt64(word, &integer)) {
            os << integer;
            return;
        }
        if (base::StringToDouble(word, &number)) {
            std::ostringstream text;  // the stream's default form: six significant digits
            text << number;
            os << text.str();
            return;
        }
    }
    os << '"' << word << '"';
}

// The first stage: the description written as JSON text. False with the reason in `error`.
bool DescriptionToJsonText(const std::string& input, const DescribeOptions& options,
                           std::ostream& json, std::string* error) {
    State state = VALUE_START;
    bool is_key = false;      // the next word is a key
    bool is_in_list = false;  // words are values, not keys
    std::string word;
    for (size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        if (c == '"') {
            json << "\\\"";
            continue;
        }
        if (c == '\n') {
            c = ' ';
        }
        switch (state) {
        case VALUE_START:
            if (c == '{') {
                if (options.show_class_type) {
                    json << "{\"__class\":";
                    is_key = false;
                    is_in_list = false;
                    state = VALUE;
                } else {
                    json << '{';
                    is_in_list = false;
                    state = VALUE_SKIP;
                }
            } else if (c == '[') {
                json << '[';
                is_in_list = true;
                is_key = false;
            } else if (c == ' ') {
                json << "\"\",";
                is_key = true;
            } else if (c == ']') {
                json << ']';
                is_in_list = false;
                state = VALUE_END;
            } else if (c == '}') {
                json << "\"\"}";
                state = VALUE_END;
            } else {
                if (is_key) {
                    json << '"' << c;
                } else {
                    word.assign(1, c);
                }
                state = VALUE;
            }
            break;
        case VALUE:
            if (c == ' ') {
                WriteWordAsValue(word, json);
                word.clear();
                json << ',';
                is_key = !is_in_list;
                state = VALUE_START;
            } else if (c == '}') {
                WriteWordAsValue(word, json);
                word.clear();
                json << '}';
                state = VALUE_END;
            } else if (c == ']') {
                WriteWordAsValue(word, json);
                word.clear();
                json << ']';
                is_in_list = false;
                state = VALUE_END;
            } else if (c == '=' && is_key) {
                json << "\":";
                word.clear();
                is_key = false;
                state = VALUE_START;
            } else if (is_key) {
                json << c;
            } else {
                word.push_back(c);
            }
            break;
        case VALUE_END:
            if (c == ' ') {
                json << ',';
                is_key = !is_in_list;
                state = VALUE_START;
            } else if (c == '}' || c == ']') {
                json << c;
            } else {
                std::ostringstream reason;
                reason << "Invalid char in VALUE_END ";
                WriteErrorContext(input, i, reason);
                *error = reason.str();
                return false;
            }
            break;
        case VALUE_SKIP:
            if (c == ' ') {
                is_key = true;
                state = VALUE_START;
            } else if (c == '}') {
                json << "},";
            }
            break;
        }
    }
    if (input.empty() || state != VALUE_END) {
        *error = "Incomplete description";
        return false;
    }
    return true;
}

}  // namespace

bool ConvertDescriptionToJson(const std::string& input, std::ostream& out,
                              const DescribeOptions& options) {
    std::ostringstream json_stream;
    std::string error;
    if (!DescriptionToJsonText(input, options, json_stream, &error)) {
        out << "Convert to json error:" << error << " origin:" << input;
        return false;
    }
    const std::string json = json_stream.str();
    rapidjson::Reader reader;
    rapidjson::StringStream stream(json.c_str());
    rapidjson::BaseReaderHandler<> handler;
    if (!reader.Parse<rapidjson::kParseDefaultFlags>(stream, handler)) {
        out << "Invalid json format ";
        WriteErrorContext(json, reader.GetErrorOffset(), out);
        out << " json:" << json;
        return false;
    }
    out << json;
    return true;
}

}  // namespace rpc
}  // namespace zelno
