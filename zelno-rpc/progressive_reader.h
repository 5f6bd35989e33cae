// Reading a message body in parts as it arrives, instead of waiting for the whole of it.
//
// A ProgressiveReader is implemented by the caller and handed to whoever receives the body (an
// HTTP message, through a ReadableProgressiveAttachment); the receiver never owns it. It gets
// every byte of the body exactly once, in order, through OnReadOnePart, never from two threads at
// once, and then exactly one OnEndOfMessage, after which the receiver no longer refers to it: the
// reader may delete itself there.

#pragma once

#include <stddef.h>

#include "base/status.h"
#include "zelno-rpc/shared_object.h"

namespace zelno {
namespace rpc {

class ProgressiveReader {
public:
    // One part of the body. A failed status refuses the part and ends reading: the receiver then
    // calls OnEndOfMessage with that status and delivers nothing more.
    virtual base::Status OnReadOnePart(const void* data, size_t length) = 0;

    // The end: success after the last part, or the reason reading ended early.
    virtual void OnEndOfMessage(const base::Status& status) = 0;

protected:
    virtual ~ProgressiveReader() {}
};

// A body being received that a caller can read progressively; reference-counted, shared by the
// connection that feeds it and the caller that reads it.
class ReadableProgressiveAttachment : public SharedObject {
public:
    // Installs `r` as the reader of the rest of the body (and of what was buffered before). A
    // second reader is refused through its OnEndOfMessage.
    virtual void ReadProgressiveAttachmentBy(ProgressiveReader* r) = 0;
};

}  // namespace rpc
}  // namespace zelno
