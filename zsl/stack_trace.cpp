#include "zsl/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <stdlib.h>
#include <string.h>

#include "zsl/auto_buffer.h"

namespace zsl {
namespace {

// Demangles into *scratch (grown by the run time as needed); null when it cannot.
const char* demangle_into(const char* mangled, char** scratch, size_t* scratch_size) {
    int status = 0;
    char* result = abi::__cxa_demangle(mangled, *scratch, scratch_size, &status);
    if (status != 0 || result == nullptr) {
        return nullptr;
    }
    *scratch = result;
    return result;
}

}  // namespace

void demangle(AutoBuffer& buf, const char* mangled_name) {
    if (mangled_name == nullptr) {
        return;
    }
    char* scratch = nullptr;
    size_t scratch_size = 0;
    const char* name = demangle_into(mangled_name, &scratch, &scratch_size);
    buf.push(name != nullptr ? name : mangled_name);
    free(scratch);
}

void stack_trace(AutoBuffer& buf, size_t total_level, size_t begin_level, size_t max_level,
                 const char* line_delimiter) {
    if (begin_level >= max_level || total_level == 0) {
        return;
    }
    if (begin_level + total_level > max_level) {
        total_level = max_level - begin_level;
    }
    const size_t want = begin_level + total_level;
    void* small[64];
    void** frames = want <= 64 ? small : static_cast<void**>(malloc(want * sizeof(void*)));
    if (frames == nullptr) {
        return;
    }
    const int captured = backtrace(frames, static_cast<int>(want));
    char** lines = captured > 0 ? backtrace_symbols(frames, captured) : nullptr;
    if (frames != small) {
        free(frames);
    }
    if (lines == nullptr) {
        return;
    }
    char* scratch = nullptr;
    size_t scratch_size = 0;
    for (size_t i = begin_level; i < static_cast<size_t>(captured); ++i) {
        const char* line = lines[i];
        buf.push('\t');
        const char* open = strchr(line, '(');
        const char* plus = open != nullptr ? strchr(open, '+') : nullptr;
        if (plus == nullptr) {
            buf.push(line);
        } else {
            buf.push(line, open - line);
            buf.push(' ');
            // The symbol sits between "(" and "+"; copy it so the demangler sees it terminated.
            AutoBuffer symbol(static_cast<size_t>(plus - open));
            symbol.push(open + 1, plus - open - 1);
            const char* name = demangle_into(symbol.c_str(), &scratch, &scratch_size);
            if (name != nullptr) {
                buf.push(name);
            } else {
                buf.push(symbol.c_str());
                buf.push("()");
            }
            const char* address = strchr(plus, '[');
            if (address != nullptr) {
                buf.push(' ');
                buf.push(address);
            }
        }
        buf.push(line_delimiter);
    }
    free(scratch);
    free(lines);
}

}  // namespace zsl
