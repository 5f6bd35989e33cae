// One-line self-descriptions of framework objects and their conversion to JSON.
//
// An object that can describe itself derives from Describable and writes "{Class key=value ...}":
// an opening brace, a class name, fields separated by single blanks or line breaks (a key, '=' and
// a value), and a closing brace; a value is a word, a nested object or a list in square brackets
// with blank-separated values. ConvertDescriptionToJson turns such text into JSON, which the
// built-in pages show.

#pragma once

#include <ostream>
#include <string>

namespace zelno {
namespace rpc {

struct DescribeOptions {
    DescribeOptions() : verbose(true), use_html(false), verbose_level(0), show_class_type(false) {}

    bool verbose;
    bool use_html;
    int verbose_level;
    // ConvertDescriptionToJson keeps the class name as the value of "__class".
    bool show_class_type;
};

class Describable {
public:
    virtual ~Describable() {}
    // Writes the one-line description in the form above. Must not fail; the default writes
    // nothing.
    virtual void Describe(std::ostream& os, const DescribeOptions& options) const {}
};

// The same for objects whose description reads state that describing may change (load balancers
// take their reader locks): Describe is not const. The default writes the demangled class name.
class NonConstDescribable {
public:
    virtual ~NonConstDescribable() {}
    virtual void Describe(std::ostream& os, const DescribeOptions& options);
};

// Writes "nullptr" for a null pointer, otherwise the pointer as the stream prints it. Returns os.
std::ostream& DescribePtr(std::ostream& os, const void* ptr);

// Writes the JSON form of `input` to `out` and returns true; or writes an error text to `out` and
// returns false: "Convert to json error:" with the reason and " origin:" and the input when the
// description is not well formed (for example "Incomplete description"), "Invalid json format "
// with the context of the offending offset when the produced text does not parse as one JSON
// value. Words that parse as 64-bit integers or as floating-point numbers become numbers (written
// with six significant digits), nan and inf in any case become strings, every other word a string.
// Thread-safe.
bool ConvertDescriptionToJson(const std::string& input, std::ostream& out,
                              const DescribeOptions& options);

}  // namespace rpc
}  // namespace zelno
