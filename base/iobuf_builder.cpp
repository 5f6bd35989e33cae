#include "base/iobuf_builder.h"

namespace base {

IOBufBuilder::~IOBufBuilder() {
    // The window must go back while the output stream and the buffer are both still whole.
    shrink();
}

void IOBufBuilder::move_to(IOBuf& target) {
    shrink();
    target.IOBuf::clear();
    target.append(IOBuf::movable());
}

}  // namespace base
