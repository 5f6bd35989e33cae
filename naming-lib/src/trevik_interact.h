// The exchange with the naming agent: one fresh TCP connection per try, a 20-byte little-endian
// header (trevik_head_t) before a protobuf body in each direction, and the caller's time budget
// split into tries at the local agent and one at the remote agent.
//
// Runs on the caller's thread; shares nothing between exchanges but the endpoint settings, which
// are written without a lock before queries start.

#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <string>

#include <gflags/gflags_declare.h>

// Answers announcing more body bytes than this are refused (-3) before anything is allocated.
DECLARE_uint64(trevik_max_answer_bytes);

namespace trevik {

enum _TREVIK_MSG_TYPE {
    TREVIK_REQ_SERVICE = 1,
    TREVIK_REQ_AUTH_SERVICE = 2,
    TREVIK_RES_SERVICE = 3,
    TREVIK_RES_AUTH_SERVICE = 4,
    TREVIK_REQ_SERVICE_LIST = 9,
    TREVIK_REQ_AUTH_SERVICE_LIST = 10,
    TREVIK_RES_SERVICE_LIST = 11,
    TREVIK_RES_AUTH_SERVICE_LIST = 12,
    TREVIK_REQ_SERVICE_CONF = 15,
    TREVIK_RES_SERVICE_CONF = 16,
    TREVIK_REQ_REAL_SERVICE = 30,
};

const uint32_t TREVIK_MAGICNUM = 0xfb709394;
// The protocol's own bound on an answer body; the flag above may only lower it.
const uint32_t G_MAX_RECV_LEN = 256000000;
const int G_HOSTNAME_LEN_MAX = 256;

#pragma pack(push, 1)
struct trevik_head_t {
    uint16_t id;
    uint16_t version;
    uint32_t log_id;
    uint32_t magic_num;
    uint32_t reserved;
    uint32_t body_len;
};
#pragma pack(pop)
static_assert(sizeof(trevik_head_t) == 20, "the agent's header is 20 bytes");

struct TimeoutInfo {
    int32_t m_loc_timeo_ms;
    int32_t m_rem_timeo_ms;
    int32_t m_loc_retry;
    int32_t m_rem_retry;
    int32_t m_interval_ms;
};

}  // namespace trevik

// The budget split: up to 100 ms one local try; up to 500 two; up to 3000 two local tries of a
// half of the half and a remote try of the half; beyond, three local tries and a remote try of
// 1000 ms.
void construct_timeout_info(unsigned timeout_ms, trevik::TimeoutInfo* info);

// Milliseconds left of timeout_ms counted from begin, or -1 when none is left.
int get_left_time(const timeval& begin, int timeout_ms);

// One exchange with the whole budget: local tries (1 ms apart), then the remote try when a remote
// agent is configured. 0 after an answer (recv_str and *recv_msg_type then hold the body and the
// answer's type; after an answer with an empty body neither is written), else the last try's code.
int interact_process(int type, int timeout_ms, const std::string& send_str, std::string& recv_str,
                     int* recv_msg_type);

// Forgets the custom agent addresses, the address remembered from the environment and the custom
// ports (for tests; not thread-safe).
void reset_agent_endpoints();

// One try at one agent within timeout_ms; the socket is closed on every path. 0 or a negative
// code (-3 -4 -5 -6 -7 -8 -9 -11 -13 -19).
int interact_pelmar(int type, int timeout_ms, const std::string& send_str, std::string& recv_str,
                    int* recv_msg_type, const char* host, int port);
