// The network log protocol's 36-byte header and its reads and writes on a socket.
//
// A message is the header followed by body_len bytes. Kind 1 (in reserved) opens a remote file and
// is answered by a kind-1 message carrying logsvr_res_t; kind 6 carries log records. Integers are
// in the machine's byte order (little-endian here). Sockets are read and written with zulib's
// timed exact-length transfers; every failure prints one vexlog diagnostic naming the header's
// log_id.

#pragma once

#include <stdint.h>

namespace vexspace {

const uint32_t LOGHEAD_MAGICNUM = 0xfb709394;
const uint32_t LOGHEAD_KIND_OPEN = 1;
const uint32_t LOGHEAD_KIND_DATA = 6;

struct loghead_t {
    uint16_t id;
    uint16_t version;
    uint32_t log_id;
    char provider[16];
    uint32_t magic_num;
    uint32_t reserved;  // the message kind
    uint32_t body_len;  // bytes after the header
};
static_assert(sizeof(loghead_t) == 36, "the wire header is 36 bytes");

// The body of an open request.
struct logsvr_req_t {
    char path[32];
    char filename[32];
    char auth[32];
    uint32_t handle;
    int compress;
    char reserved[8];
};
static_assert(sizeof(logsvr_req_t) == 112, "the open request body is 112 bytes");

// The body of an open response.
struct logsvr_res_t {
    int error_code;   // 0: opened
    uint32_t handle;  // the remote file's handle
    int count;
};

// One record of a data message, followed by size bytes of text.
struct logitem_t {
    uint32_t handle;
    uint32_t time;
    uint32_t size;
};

enum _LOGHEAD_FLAGS_T {
    LOGHEAD_CHECK_NONE = 0,
    LOGHEAD_CHECK_MAGICNUM = 1,  // writing: sets the magic; reading: checks it
    LOGHEAD_CHECK_PARAM = 2,     // refuses a negative socket or a null header
};

enum _LOGHEAD_RET_ERROR_T {
    LOGHEAD_RET_SUCCESS = 0,
    LOGHEAD_RET_EPARAM = -1,
    LOGHEAD_RET_EBODYLEN = -2,
    LOGHEAD_RET_WRITE = -3,
    LOGHEAD_RET_READ = -4,
    LOGHEAD_RET_READHEAD = -5,
    LOGHEAD_RET_WRITEHEAD = -6,
    LOGHEAD_RET_PEARCLOSE = -7,
    LOGHEAD_RET_ETIMEDOUT = -8,
    LOGHEAD_RET_EMAGICNUM = -9,
    LOGHEAD_RET_UNKNOWN = -10,
};

// Writes head, req_size bytes of req, then body_len - req_size bytes of buf, within timeout ms
// for each part. A _LOGHEAD_RET_ERROR_T value.
int loghead_write(int sock, loghead_t* head, void* req, uint32_t req_size, void* buf, int timeout,
                  unsigned flags);
// Writes a header and the body_len bytes that follow it in memory.
int loghead_write(int sock, loghead_t* head_and_body, int timeout, unsigned flags);

// Reads a header into head, req_size bytes into req and the rest of the body (at most buf_size
// bytes) into buf.
int loghead_read(int sock, loghead_t* head, void* req, uint32_t req_size, void* buf,
                 uint32_t buf_size, int timeout, unsigned flags);
// Reads the header into buf and the body after it; -1 when buf_size is below 36.
int loghead_read(int sock, void* buf, uint32_t buf_size, int timeout, unsigned flags);

}  // namespace vexspace
