// base::IOBufBuilder: a std::ostream whose output ends up in an IOBuf of its own, written straight
// into blocks.
//
//   base::IOBufBuilder os;
//   os << "status=" << code;
//   os.move_to(message);
//
// One thread at a time; blocks come from that thread's block cache.

#pragma once

#include <ostream>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/zero_copy_stream_as_streambuf.h"

namespace base {

class IOBufBuilder : virtual public IOBuf,
                     virtual public IOBufAsZeroCopyOutputStream,
                     virtual public ZeroCopyStreamAsStreamBuf,
                     virtual public std::ostream {
public:
    IOBufBuilder()
        : IOBufAsZeroCopyOutputStream(this), ZeroCopyStreamAsStreamBuf(this), std::ostream(this) {}
    ~IOBufBuilder() override;

    // The bytes written so far (the unwritten window is given back first).
    IOBuf& buf() {
        shrink();
        return *this;
    }
    // Replaces target's contents with the bytes written; the builder ends empty.
    void move_to(IOBuf& target);
};

}  // namespace base
