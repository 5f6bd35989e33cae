// Texts of error codes, and the process-wide registry through which libraries add their own codes.
//
// The thread library's codes, the RPC framework's codes and the product's codes share one integer
// space with the system's errno values; berror() gives the text of any of them.

#pragma once

// The text for error_code: "General error -1" for -1; for codes in -32768..32767 the registered
// description if there is one, else the system's text; otherwise "Unknown error <code>". Never
// fails and never allocates. The text may live in a buffer of the calling thread and is valid
// until the same thread calls berror() again. Callable from any thread at any time.
const char* berror(int error_code);
// berror(errno).
const char* berror();

namespace base {

// Registers description for error_code. Call it from a static initialiser, once per code, with
// the code's symbolic name as error_name; description must stay valid for the life of the
// process (it is never copied or freed).
//
// Returns 0, or -1 (after printing a warning to stderr) when the very same text is already
// registered for that code, as when one library is loaded twice. A different text replaces the
// old one. Ends the process with exit status 1 when error_code lies outside -32768..32767 or is
// already known to the system.
int DescribeCustomizedErrno(int error_code, const char* error_name, const char* description);

}  // namespace base
