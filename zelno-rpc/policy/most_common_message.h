// MostCommonMessage: one message cut from a connection by the native protocol (and by the other
// protocols whose frames are a meta followed by a payload): the meta bytes and the payload bytes,
// both references into the connection's receive blocks.
//
// Messages come from the per-thread object pool (Get) and go back to it through Destroy(); the
// party that holds one (the reading zthread, then the protocol's process function) is its only
// owner.

#pragma once

#include "base/iobuf.h"
#include "base/object_pool.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace policy {

struct MostCommonMessage : public InputMessageBase {
    base::IOBuf meta;
    base::IOBuf payload;
    // Unused by the native protocol; protocols that match responses by order keep theirs here.
    PipelinedInfo pi;

    // A pooled message, or null when memory runs out.
    static MostCommonMessage* Get() { return base::get_object<MostCommonMessage>(); }

protected:
    // Empties the message and gives it back to the pool.
    void DestroyImpl() override;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
