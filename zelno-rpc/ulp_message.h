// zelno::rpc::UlpMessage: one message of the ulp protocol in memory, its 32-byte packed head and
// its body.
//
// An unreflectable protobuf message (zelno-rpc/details/unreflectable_message.h): the ulp protocol
// recognises it by type identity and sends and reads the head exactly as it lies in memory, in
// this machine's byte order. Used by one thread at a time.

#pragma once

#include <stdint.h>

#include "zelno-rpc/details/head_and_body_message.h"

namespace zelno {
namespace rpc {

// An address of the ulp peers, opaque to the framework.
union UlpAddress {
    uint64_t addr;
    struct {
        uint16_t stub;
        uint16_t port;
        uint32_t ip;
    } stub;
};

struct UlpHead {
    UlpAddress from;   // set by the user
    UlpAddress to;     // set by the user
    uint32_t msg;      // set by the user; 0 in a response means success
    uint64_t msg_id;   // set by the user
    int32_t body_len;  // bytes of body after the head, filled by the protocol when sending
} __attribute__((packed));

static_assert(sizeof(UlpAddress) == 8, "a ulp address is 8 bytes");
static_assert(sizeof(UlpHead) == 32, "the ulp head is 32 bytes, packed");

class UlpMessage : public HeadAndBodyMessage<UlpMessage, UlpHead> {
public:
    // Only head.body_len to 0 (addresses, msg and msg_id stay, so that a message can be answered
    // in place), the body emptied.
    void Clear() override {
        head.body_len = 0;
        body.clear();
    }
};

}  // namespace rpc
}  // namespace zelno
