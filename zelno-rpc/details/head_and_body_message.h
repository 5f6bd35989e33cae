// HeadAndBodyMessage<T, Head>: the common body of the fixed-head messages (ZheadMessage,
// QuheadMessage, UlpMessage): a head record that the protocol sends and reads exactly as it lies
// in memory, and the body bytes that follow it.
//
// A new message has an all-zero head and an empty body. Copies and merges replace head and body
// (the body shares the source's blocks) rather than combine them. Used by one thread at a time.

#pragma once

#include <string.h>

#include "base/iobuf.h"
#include "base/logging.h"
#include "zelno-rpc/details/unreflectable_message.h"

namespace zelno {
namespace rpc {

template <typename T, typename Head>
class HeadAndBodyMessage : public UnreflectableMessage<T> {
public:
    HeadAndBodyMessage() { memset(&head, 0, sizeof(head)); }
    HeadAndBodyMessage(const HeadAndBodyMessage& other)
        : UnreflectableMessage<T>(other), head(other.head), body(other.body) {}
    HeadAndBodyMessage& operator=(const HeadAndBodyMessage& other) {
        head = other.head;
        body = other.body;
        return *this;
    }

    // The whole head to zero, the body emptied.
    void Clear() override {
        memset(&head, 0, sizeof(head));
        body.clear();
    }
    using UnreflectableMessage<T>::MergeFrom;
    // Replaces head and body with from's. Not into itself (a failed check).
    void MergeFrom(const T& from) override {
        CHECK(&from != this);
        if (&from == this) {
            return;
        }
        head = from.head;
        body = from.body;
    }

    Head head;
    base::IOBuf body;
};

}  // namespace rpc
}  // namespace zelno
