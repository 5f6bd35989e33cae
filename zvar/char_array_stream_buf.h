// zvar::CharArrayStreamBuf: the growable character buffer that dump walks describe every variable
// into, so that a walk allocates only when the buffer grows.

#pragma once

#include "base/logging.h"
#include "base/strings/string_piece.h"

namespace zvar {

// Starts empty, grows by half (64 bytes first) and never shrinks; when it cannot grow it refuses
// further characters. Owned and touched by one thread.
class CharArrayStreamBuf : public logging::CharArrayStreamBuf {
public:
    // The text written since the last reset(); valid until the next write or reset.
    base::StringPiece data() const { return base::StringPiece(pbase(), pptr() - pbase()); }
};

}  // namespace zvar
