// zelno::rpc::ZheadMessage: one message of the zhead family of protocols in memory, its 36-byte
// head and its body.
//
// An unreflectable protobuf message (zelno-rpc/details/unreflectable_message.h): the zhead
// protocols recognise it by type identity and send and read the head exactly as it lies in
// memory, in this machine's byte order. Used by one thread at a time.

#pragma once

#include <stdint.h>

#include "zelno-rpc/details/head_and_body_message.h"

namespace zelno {
namespace rpc {

struct zhead_t {
    uint16_t id;          // set by the user
    uint16_t version;     // set by the user
    uint32_t log_id;      // set by the user; the extended-head sender puts the call's log id here
    char provider[16];    // set by the user, not necessarily zero-terminated
    uint32_t magic_num;   // filled by the protocol
    uint32_t reserved;    // 0; the protocol marks an extended head here
    uint32_t body_len;    // bytes of body after the head, filled by the protocol
};

static_assert(sizeof(zhead_t) == 36, "the zhead head is 36 bytes");

class ZheadMessage : public HeadAndBodyMessage<ZheadMessage, zhead_t> {};

}  // namespace rpc
}  // namespace zelno
