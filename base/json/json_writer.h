// base::JSONWriter: a value tree (base/values.h) as JSON text, compact or pretty-printed
// (three-space indentation, line feeds, dictionaries in key order).
//
//   std::string json;
//   base::JSONWriter::WriteWithOptions(&root, base::JSONWriter::OPTIONS_PRETTY_PRINT, &json);
//
// Doubles always read back as doubles ("1.0"); binary values cannot be written and are either
// left out (OPTIONS_OMIT_BINARY_VALUES) or make the result false. Stateless; any thread.

#pragma once

#include <string>

namespace base {

class Value;

class JSONWriter {
public:
    enum Options {
        // Binary values are left out instead of failing the write.
        OPTIONS_OMIT_BINARY_VALUES = 1 << 0,
        // Integral doubles within the 64-bit range are written as integers.
        OPTIONS_OMIT_DOUBLE_TYPE_PRESERVATION = 1 << 1,
        OPTIONS_PRETTY_PRINT = 1 << 2,
    };

    static bool Write(const Value* node, std::string* json);
    // Replaces *json with the text (a line feed at the end when pretty). False when a part could
    // not be written (a binary value not omitted, an unknown type); the rest is still written.
    static bool WriteWithOptions(const Value* node, int options, std::string* json);

private:
    JSONWriter(int options, std::string* json);
    bool BuildJSONString(const Value& node, size_t depth);
    void IndentLine(size_t depth);

    bool omit_binary_values_;
    bool omit_double_type_preservation_;
    bool pretty_print_;
    std::string* json_string_;
};

}  // namespace base
