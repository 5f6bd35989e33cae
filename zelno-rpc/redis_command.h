// Encoders of redis commands into the redis serialization protocol (RESP): one command is an
// array of bulk strings, "*<count>\r\n" then "$<length>\r\n<bytes>\r\n" per component.
//
// A command is given as a printf-like format with arguments, as one plain text split at spaces
// and quotes, or as a ready list of components. Text forms split at spaces (0x20 only) outside
// quotes; a single- or double-quoted run is one component (an empty pair gives an empty one), and
// a backslash right before the closing quote keeps that quote in the component. Text produced by a
// conversion of the format is never split or quoted.
//
// Every encoder returns OK after appending exactly one command to the output buffer, or EINVAL with
// a message after appending nothing. The encoders keep no state and may run in any number of
// threads at once.

#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "base/iobuf.h"
#include "base/status.h"
#include "base/strings/string_piece.h"

namespace zelno {
namespace rpc {

// Conversions of fmt: "%s" (a zero-terminated text), "%b" (a const char* and a size_t length:
// arbitrary bytes), "%%", and printf's integer and floating conversions ("#0-+ " flags, width,
// precision, "h", "hh", "l", "ll" before one of "diouxX"; an int, a 64-bit integer or a double
// argument). Any other conversion, a conversion longer than 21 characters and a conversion whose
// text does not fit in 39 characters fail with "Invalid format". A format that uses no argument
// is encoded but logged at ERROR: such a command belongs to RedisCommandNoFormat(). The caller
// passes an argument of the stated type for every conversion; nothing checks that, and the
// compiler cannot either ("%b" is no printf conversion, so the format is not declared printf-like).
base::Status RedisCommandFormat(base::IOBuf* outbuf, const char* fmt, ...);
base::Status RedisCommandFormatV(base::IOBuf* outbuf, const char* fmt, va_list ap);

// cmd is split as text; zero bytes in it are ordinary bytes. An empty cmd fails.
base::Status RedisCommandNoFormat(base::IOBuf* outbuf, const base::StringPiece& cmd);

// The components as they are; `components` may be null only when ncomponents is 0.
base::Status RedisCommandByComponents(base::IOBuf* output, const base::StringPiece* components,
                                      size_t ncomponents);

}  // namespace rpc
}  // namespace zelno
