// The RDMA handshake's messages on the TCP connection: the hello each side sends (its receive
// buffer size, queue sizes, LID, GID and queue-pair number, plus the client's optional pod
// information) and the client's 4-byte acknowledgement. Integers are big-endian on the wire.
//
// Wire form of a hello: "RDMA", msg_len, hello_ver, impl_ver, block_size, sq_size, rq_size, lid
// (2 bytes each), gid (16 bytes), qp_num (4 bytes) = 38 bytes; then, when msg_len is above 38,
// options of (type: 4, length: 4, value) where type 1 is the pod information.
//
// Plain value types and free functions; no state, thread-safe.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <infiniband/verbs.h>

namespace zelno {
namespace rpc {
namespace rdma {

const char MAGIC_STR[] = "RDMA";
const size_t MAGIC_STR_LEN = 4;
const size_t HELLO_MSG_LEN_MIN = 38;
const size_t HELLO_MSG_LEN_MAX = 4096;
const size_t ACK_MSG_LEN = 4;
const uint32_t ACK_MSG_RDMA_OK = 1;
const uint16_t MIN_QP_SIZE = 16;
const uint16_t MIN_BLOCK_SIZE = 1024;
const uint32_t HELLO_OPTION_POD_INFO = 1;
// Type and length words in front of an option's value.
const size_t HELLO_OPTION_HEADER_LEN = 8;

struct HelloMessage {
    uint16_t msg_len = HELLO_MSG_LEN_MIN;
    uint16_t hello_ver = 0;
    uint16_t impl_ver = 0;
    uint16_t block_size = 0;
    uint16_t sq_size = 0;
    uint16_t rq_size = 0;
    uint16_t lid = 0;
    ibv_gid gid = {};
    uint32_t qp_num = 0;
    uint32_t use_rdma_pod_info = 0;
    uint32_t rdma_pod_info_len = 0;
    std::string rdma_pod_info;

    // Writes the whole message (msg_len bytes, magic included) to `data`, which holds at least
    // msg_len bytes. The option is written only when msg_len is not 38 and use_rdma_pod_info is 1.
    void Serialize(void* data) const;
    // Reads the 34 bytes after the magic (offsets 4 to 37) from `data`.
    void Deserialize(const void* data);
};

// Builds the option part of a client hello carrying `pod_info` and sets msg_len to match.
// Returns false (nothing changed) when the message would exceed HELLO_MSG_LEN_MAX.
bool SetPodInfo(HelloMessage* msg, const std::string& pod_info);

// Checks the msg_len of a deserialized hello: 0 when it is within [38, 4096], else EPROTO. A
// longer msg_len would make the reader read past its hello buffer.
int CheckHelloLength(const HelloMessage& msg);

// Walks the `len` option bytes that followed the first 38 (msg_len - 38 of them). A pod option
// fills the message's pod fields; an unknown type ends the walk (logged, not an error). Returns 0,
// or EPROTO when an option's header or value runs past the bytes received.
int ParseHelloOptions(const void* options, size_t len, HelloMessage* msg);

// Whether the peer's hello allows RDMA: versions 1 and 1, block_size >= 1024, queue sizes >= 16.
bool HelloNegotiationValid(HelloMessage msg);

void SerializeAck(bool use_rdma, void* data);
// The acknowledgement's flags asks for RDMA.
bool AckAsksForRdma(const void* data);

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
