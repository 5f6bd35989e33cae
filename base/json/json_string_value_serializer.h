// JSONStringValueSerializer: the JSON reader and writer behind the base::ValueSerializer
// interface, over a string the caller owns (which must outlive the serializer). Made over a
// read-only string it can only deserialize. One thread at a time.

#pragma once

#include <string>

#include "base/values.h"

class JSONStringValueSerializer : public base::ValueSerializer {
public:
    explicit JSONStringValueSerializer(std::string* json_string);
    explicit JSONStringValueSerializer(const std::string& json_string);
    ~JSONStringValueSerializer() override;

    // Writes root into the string (pretty when asked); false for a read-only string or a part
    // that could not be written.
    bool Serialize(const base::Value& root) override;
    // The same, leaving binary values out.
    bool SerializeAndOmitBinaryValues(const base::Value& root);
    // Reads the string (trailing commas allowed when asked): a new tree owned by the caller, or
    // null with the reader's error code and message.
    base::Value* Deserialize(int* error_code, std::string* error_str) override;

    void set_pretty_print(bool new_value) { pretty_print_ = new_value; }
    bool pretty_print() { return pretty_print_; }
    void set_allow_trailing_comma(bool new_value) { allow_trailing_comma_ = new_value; }

private:
    bool SerializeInternal(const base::Value& root, bool omit_binary_values);

    std::string* json_string_;
    bool initialized_with_const_string_;
    bool pretty_print_;
    bool allow_trailing_comma_;

    JSONStringValueSerializer(const JSONStringValueSerializer&) = delete;
    JSONStringValueSerializer& operator=(const JSONStringValueSerializer&) = delete;
};
