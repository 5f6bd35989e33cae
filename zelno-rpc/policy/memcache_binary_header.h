// The heads and numbering of the memcached binary protocol. On the wire every multi-byte field is
// big-endian; MemcacheResponse keeps reply heads converted to host byte order.

#pragma once

#include <stdint.h>

namespace zelno {
namespace rpc {
namespace policy {

enum MemcacheMagic {
    MC_MAGIC_REQUEST = 0x80,
    MC_MAGIC_RESPONSE = 0x81,
};

enum MemcacheBinaryDataType {
    MC_BINARY_RAW_BYTES = 0,
};

enum MemcacheBinaryCommand {
    MC_BINARY_GET = 0,
    MC_BINARY_SET = 1,
    MC_BINARY_ADD = 2,
    MC_BINARY_REPLACE = 3,
    MC_BINARY_DELETE = 4,
    MC_BINARY_INCREMENT = 5,
    MC_BINARY_DECREMENT = 6,
    MC_BINARY_QUIT = 7,
    MC_BINARY_FLUSH = 8,
    MC_BINARY_GETQ = 9,
    MC_BINARY_NOOP = 10,
    MC_BINARY_VERSION = 11,
    MC_BINARY_GETK = 12,
    MC_BINARY_GETKQ = 13,
    MC_BINARY_APPEND = 14,
    MC_BINARY_PREPEND = 15,
    MC_BINARY_STAT = 16,
    MC_BINARY_SETQ = 17,
    MC_BINARY_ADDQ = 18,
    MC_BINARY_REPLACEQ = 19,
    MC_BINARY_DELETEQ = 20,
    MC_BINARY_INCREMENTQ = 21,
    MC_BINARY_DECREMENTQ = 22,
    MC_BINARY_QUITQ = 23,
    MC_BINARY_FLUSHQ = 24,
    MC_BINARY_APPENDQ = 25,
    MC_BINARY_PREPENDQ = 26,
    MC_BINARY_TOUCH = 28,
    MC_BINARY_GAT = 29,
    MC_BINARY_GATQ = 30,
    MC_BINARY_SASL_LIST_MECHS = 32,
    MC_BINARY_SASL_AUTH = 33,
    MC_BINARY_SASL_STEP = 34,
    MC_BINARY_GATK = 35,
    MC_BINARY_GATKQ = 36,
    MC_BINARY_RGET = 48,
    MC_BINARY_RSET = 49,
    MC_BINARY_RSETQ = 50,
    MC_BINARY_RAPPEND = 51,
    MC_BINARY_RAPPENDQ = 52,
    MC_BINARY_RPREPEND = 53,
    MC_BINARY_RPREPENDQ = 54,
    MC_BINARY_RDELETE = 55,
    MC_BINARY_RDELETEQ = 56,
    MC_BINARY_RINCR = 57,
    MC_BINARY_RINCRQ = 58,
    MC_BINARY_RDECR = 59,
    MC_BINARY_RDECRQ = 60,
};

// 24 bytes, followed by extras_length bytes of extras, key_length bytes of key and the value;
// total_body_length counts all three.
struct MemcacheRequestHeader {
    uint8_t magic;  // MC_MAGIC_REQUEST
    uint8_t command;
    uint16_t key_length;
    uint8_t extras_length;
    uint8_t data_type;  // MC_BINARY_RAW_BYTES
    uint16_t vbucket_id;
    uint32_t total_body_length;
    uint32_t opaque;
    uint64_t cas_value;
};

// The reply's head: as the request's, with status where the request has vbucket_id.
struct MemcacheResponseHeader {
    uint8_t magic;  // MC_MAGIC_RESPONSE
    uint8_t command;
    uint16_t key_length;
    uint8_t extras_length;
    uint8_t data_type;
    uint16_t status;
    uint32_t total_body_length;
    uint32_t opaque;
    uint64_t cas_value;
};

static_assert(sizeof(MemcacheRequestHeader) == 24, "the binary protocol's request head");
static_assert(sizeof(MemcacheResponseHeader) == 24, "the binary protocol's response head");

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
