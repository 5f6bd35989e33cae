// tracked_objects::Location: where something was created: a function name, a file name and a
// line (and optionally the program counter). The names point at static strings; locations order
// by line, then by the identity (address) of the file and function strings.

#pragma once

#include <string>

namespace tracked_objects {

class Location {
public:
    Location(const char* function_name, const char* file_name, int line_number,
             const void* program_counter);
    // "Unknown", "Unknown", line -1, no program counter.
    Location();

    bool operator<(const Location& other) const {
        if (line_number_ != other.line_number_) return line_number_ < other.line_number_;
        if (file_name_ != other.file_name_) return file_name_ < other.file_name_;
        return function_name_ < other.function_name_;
    }

    const char* function_name() const { return function_name_; }
    const char* file_name() const { return file_name_; }
    int line_number() const { return line_number_; }
    const void* program_counter() const { return program_counter_; }

    // "function@file:line".
    std::string ToString() const;
    // Appends "<file>[<line>] " ("line" in place of the file when not displayed), then the
    // function name with "<" and ">" escaped for HTML and a blank, when displayed.
    void Write(bool display_filename, bool display_function_name, std::string* output) const;
    void WriteFunctionName(std::string* output) const;

private:
    const char* function_name_;
    const char* file_name_;
    int line_number_;
    const void* program_counter_;
};

// Plain copies of a location's texts.
struct LocationSnapshot {
    LocationSnapshot();
    explicit LocationSnapshot(const Location& location);
    ~LocationSnapshot();

    std::string file_name;
    std::string function_name;
    int line_number;
};

// The return address of its caller.
const void* GetProgramCounter();

}  // namespace tracked_objects
