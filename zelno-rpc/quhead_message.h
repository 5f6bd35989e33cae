// zelno::rpc::QuheadMessage: one message of the quhead protocol in memory, its 4-byte head and its
// body (at most 65535 bytes, which the head's length field can express).
//
// An unreflectable protobuf message (zelno-rpc/details/unreflectable_message.h): the quhead
// protocol recognises it by type identity and sends and reads the head exactly as it lies in
// memory, in this machine's byte order. Used by one thread at a time.

#pragma once

#include <stdint.h>

#include "zelno-rpc/details/head_and_body_message.h"

namespace zelno {
namespace rpc {

struct quhead_t {
    uint16_t body_len;   // bytes of body after the head
    uint16_t magic_num;  // the protocol's mark
};

static_assert(sizeof(quhead_t) == 4, "the quhead head is 4 bytes");

class QuheadMessage : public HeadAndBodyMessage<QuheadMessage, quhead_t> {};

}  // namespace rpc
}  // namespace zelno
