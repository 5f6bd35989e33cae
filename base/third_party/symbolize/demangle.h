// Short readable names of mangled C++ symbols, for stack traces.
//
// Partial by design: scopes, class and function names, operators, constructors and destructors are
// printed; parameter lists print as "()" and template argument lists as "<>". For example
// "_ZN3foo3barEv" gives "foo::bar()" and "_ZNSt6vectorIiSaIiEE9push_backERKi" gives
// "std::vector<>::push_back()".
//
// Async-signal-safe: no allocation, no locks, no locale or stdio, no shared state; any number of
// threads and signal handlers may demangle at once.

#pragma once

namespace google {

// Demangles `mangled` (a name of the Itanium C++ ABI, "_Z..." with an optional clone suffix such
// as ".isra.0", dropped, or a version suffix such as "@@VERS_1", kept) into out[0, out_size).
// True when the whole name was understood and the result with its NUL fits; on false the contents
// of `out` are unspecified and the caller should keep the mangled name.
bool Demangle(const char* mangled, char* out, int out_size);

}  // namespace google
