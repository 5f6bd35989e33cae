// Readable names of types and functions, for messages that print a type's name (metric variables
// and pools name themselves this way).

#pragma once

#include <string>

namespace base {

// The demangled form of a name mangled by the platform's C++ ABI ("N4base6StatusE" gives
// "base::Status"); name itself when it cannot be demangled. Thread-safe; allocates.
std::string demangle(const char* name);

}  // namespace base
