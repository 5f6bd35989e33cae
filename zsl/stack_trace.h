// The call stack as text, and the demangling of symbol names, for zsl's exceptions.

#pragma once

#include <stddef.h>

namespace zsl {

class AutoBuffer;

// Appends to buf the frames begin_level .. begin_level + total_level - 1 of the calling thread's
// stack (frame 0 is this function), at most up to frame max_level - 1. Each frame is a tab, the
// module path, a blank, the demangled symbol, a blank and the address in brackets, followed by
// line_delimiter. Nothing is appended when begin_level >= max_level, total_level is 0 or the
// symbols cannot be had.
void stack_trace(AutoBuffer& buf, size_t total_level, size_t begin_level, size_t max_level,
                 const char* line_delimiter);

// Appends the demangled form of an Itanium-ABI mangled name, or the name unchanged when it cannot
// be demangled.
void demangle(AutoBuffer& buf, const char* mangled_name);

}  // namespace zsl
