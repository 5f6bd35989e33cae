#include "base/json/json_writer.h"

#include <cmath>
#include <ostream>

#include "base/json/string_escape.h"
#include "base/strings/string_number_conversions.h"
#include "base/values.h"

namespace base {
namespace {

const char kPrettyPrintLineEnding[] = "\n";

}  // namespace

bool JSONWriter::Write(const Value* node, std::string* json) {
    return WriteWithOptions(node, 0, json);
}

bool JSONWriter::WriteWithOptions(const Value* node, int options, std::string* json) {
    json->clear();
    json->reserve(1024);
    JSONWriter writer(options, json);
    const bool result = writer.BuildJSONString(*node, 0);
    if (options & OPTIONS_PRETTY_PRINT) {
        json->append(kPrettyPrintLineEnding);
    }
    return result;
}

JSONWriter::JSONWriter(int options, std::string* json)
    : omit_binary_values_((options & OPTIONS_OMIT_BINARY_VALUES) != 0),
      omit_double_type_preservation_((options & OPTIONS_OMIT_DOUBLE_TYPE_PRESERVATION) != 0),
      pretty_print_((options & OPTIONS_PRETTY_PRINT) != 0),
      json_string_(json) {}

bool JSONWriter::BuildJSONString(const Value& node, size_t depth) {
    switch (node.GetType()) {
        case Value::TYPE_NULL:
            json_string_->append("null");
            return true;
        case Value::TYPE_BOOLEAN: {
            bool value = false;
            const bool result = node.GetAsBoolean(&value);
            json_string_->append(value ? "true" : "false");
            return result;
        }
        case Value::TYPE_INTEGER: {
            int value = 0;
            const bool result = node.GetAsInteger(&value);
            json_string_->append(IntToString(value));
            return result;
        }
        case Value::TYPE_DOUBLE: {
            double value = 0;
            const bool result = node.GetAsDouble(&value);
            if (omit_double_type_preservation_ && value >= -9223372036854775808.0 &&
                value < 9223372036854775808.0 && std::floor(value) == value) {
                json_string_->append(Int64ToString(static_cast<int64_t>(value)));
                return result;
            }
            std::string real = DoubleToString(value);
            // Without a "." or an exponent the text would read back as an integer.
            if (real.find_first_of(".eE") == std::string::npos) {
                real.append(".0");
            }
            if (real[0] == '.') {
                real.insert(0, "0");
            } else if (real.length() > 1 && real[0] == '-' && real[1] == '.') {
                real.insert(1, "0");
            }
            json_string_->append(real);
            return result;
        }
        case Value::TYPE_STRING: {
            std::string value;
            const bool result = node.GetAsString(&value);
            EscapeJSONString(value, true, json_string_);
            return result;
        }
        case Value::TYPE_LIST: {
            json_string_->push_back('[');
            if (pretty_print_) {
                json_string_->push_back(' ');
            }
            const ListValue* list = nullptr;
            bool result = node.GetAsList(&list);
            bool first_value_has_been_output = false;
            for (const Value* value : *list) {
                if (omit_binary_values_ && value->IsType(Value::TYPE_BINARY)) {
                    continue;
                }
                if (first_value_has_been_output) {
                    json_string_->push_back(',');
                    if (pretty_print_) {
                        json_string_->push_back(' ');
                    }
                }
                if (!BuildJSONString(*value, depth)) {
                    result = false;
                }
                first_value_has_been_output = true;
            }
            if (pretty_print_) {
                json_string_->push_back(' ');
            }
            json_string_->push_back(']');
            return result;
        }
        case Value::TYPE_DICTIONARY: {
            json_string_->push_back('{');
            if (pretty_print_) {
                json_string_->append(kPrettyPrintLineEnding);
            }
            const DictionaryValue* dict = nullptr;
            bool result = node.GetAsDictionary(&dict);
            bool first_value_has_been_output = false;
            for (DictionaryValue::Iterator it(*dict); !it.IsAtEnd(); it.Advance()) {
                if (omit_binary_values_ && it.value().IsType(Value::TYPE_BINARY)) {
                    continue;
                }
                if (first_value_has_been_output) {
                    json_string_->push_back(',');
                    if (pretty_print_) {
                        json_string_->append(kPrettyPrintLineEnding);
                    }
                }
                if (pretty_print_) {
                    IndentLine(depth + 1);
                }
                EscapeJSONString(it.key(), true, json_string_);
                json_string_->push_back(':');
                if (pretty_print_) {
                    json_string_->push_back(' ');
                }
                if (!BuildJSONString(it.value(), depth + 1)) {
                    result = false;
                }
                first_value_has_been_output = true;
            }
            if (pretty_print_) {
                json_string_->append(kPrettyPrintLineEnding);
                IndentLine(depth);
            }
            json_string_->push_back('}');
            return result;
        }
        case Value::TYPE_BINARY:
            return omit_binary_values_;
    }
    return false;
}

void JSONWriter::IndentLine(size_t depth) { json_string_->append(depth * 3, ' '); }

std::ostream& operator<<(std::ostream& out, const Value& value) {
    std::string json;
    JSONWriter::WriteWithOptions(&value, JSONWriter::OPTIONS_PRETTY_PRINT, &json);
    return out << json;
}

}  // namespace base
