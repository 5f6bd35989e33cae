#include "naming-lib/src/trevik_interact.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gflags/gflags.h>

#include "naming-lib/src/trevik_naming.h"
#include "naming-lib/src/trevik_util.h"
#include "zulib/zu_net.h"

DEFINE_uint64(trevik_max_answer_bytes, 16 * 1024 * 1024,
              "Largest answer body, in bytes, taken from the naming agent; larger answers are "
              "refused before anything is allocated");

namespace {

const char G_LOCAL_NAME[] = "127.0.0.1";
// No remote agent is built in: the fallback is asked only when an address is configured.
const char G_BUILTIN_REMOTE_NAME[] = "";

int G_LOCAL_PORT = 793;
int G_REMOTE_PORT = 793;
std::unique_ptr<std::string> g_custom_local_name;
std::unique_ptr<std::string> g_custom_remote_name;
// An address taken from the environment, kept for the life of the process.
std::unique_ptr<std::string> G_PAAS_HOST_NAME;
std::unique_ptr<std::string> G_QUENDA_HOST_NAME;

std::string* CopyEnvAddress(const char* value) {
    return new (std::nothrow) std::string(value, strnlen(value, trevik::G_HOSTNAME_LEN_MAX));
}

const char* __get_local_pelmar_address() {
    if (g_custom_local_name != nullptr) {
        return g_custom_local_name->c_str();
    }
    if (G_PAAS_HOST_NAME != nullptr) {
        return G_PAAS_HOST_NAME->c_str();
    }
    if (G_QUENDA_HOST_NAME != nullptr) {
        return G_QUENDA_HOST_NAME->c_str();
    }
    static const char* const kPlatformVariables[] = {"OLM_HOST_ADDRESS", "ZNS_HOST_ADDRESS",
                                                     "HOST_ADDRESS"};
    for (const char* variable : kPlatformVariables) {
        const char* value = getenv(variable);
        if (value == nullptr) {
            continue;
        }
        G_PAAS_HOST_NAME.reset(CopyEnvAddress(value));
        if (G_PAAS_HOST_NAME != nullptr) {
            return G_PAAS_HOST_NAME->c_str();
        }
        break;
    }
    const char* quenda = getenv("QUENDA_HOST");
    if (quenda != nullptr) {
        G_QUENDA_HOST_NAME.reset(CopyEnvAddress(quenda));
        if (G_QUENDA_HOST_NAME != nullptr) {
            return G_QUENDA_HOST_NAME->c_str();
        }
    }
    return G_LOCAL_NAME;
}

int SetAddress(std::unique_ptr<std::string>* slot, const char* addr) {
    if (addr == nullptr) {
        return -1;
    }
    std::unique_ptr<std::string> copy(new (std::nothrow) std::string(addr));
    if (copy == nullptr) {
        return -1;
    }
    *slot = std::move(copy);
    return 0;
}

// Closes the try's socket on every path.
struct SocketCloser {
    int fd;
    ~SocketCloser() {
        if (fd >= 0) close(fd);
    }
};

int ShortTransferCode(int timeout_code, int other_code) {
    return errno == ETIMEDOUT ? timeout_code : other_code;
}

}  // namespace

void construct_timeout_info(unsigned timeout_ms, trevik::TimeoutInfo* info) {
    const unsigned t = timeout_ms;
    info->m_interval_ms = 1;
    if (t <= 100) {
        info->m_loc_retry = 1;
        info->m_loc_timeo_ms = static_cast<int32_t>(t);
        info->m_rem_retry = 0;
        info->m_rem_timeo_ms = 0;
    } else if (t <= 500) {
        info->m_loc_retry = 2;
        info->m_loc_timeo_ms = static_cast<int32_t>(t / 2);
        info->m_rem_retry = 0;
        info->m_rem_timeo_ms = 0;
    } else if (t <= 3000) {
        info->m_loc_retry = 2;
        info->m_loc_timeo_ms = static_cast<int32_t>((t - t / 2) / 2);
        info->m_rem_retry = 1;
        info->m_rem_timeo_ms = static_cast<int32_t>(t / 2);
    } else {
        info->m_loc_retry = 3;
        info->m_loc_timeo_ms = static_cast<int32_t>((t - 1000) / 3);
        info->m_rem_retry = 1;
        info->m_rem_timeo_ms = 1000;
    }
}

int get_left_time(const timeval& begin, int timeout_ms) {
    timeval now;
    gettimeofday(&now, nullptr);
    const long long elapsed =
        ((static_cast<long long>(now.tv_sec) - begin.tv_sec) * 1000000LL + now.tv_usec -
         begin.tv_usec) / 1000;
    return elapsed < timeout_ms ? static_cast<int>(timeout_ms - elapsed) : -1;
}

int interact_pelmar(int type, int timeout_ms, const std::string& send_str, std::string& recv_str,
                    int* recv_msg_type, const char* host, int port) {
    timeval start;
    gettimeofday(&start, nullptr);
    int left = get_left_time(start, timeout_ms);
    if (left <= 0) {
        return trevik::TREVIK_INTERACT_TIMEOUT_ERROR;
    }
    // An empty host is an agent nobody configured: nothing to connect to.
    if (host == nullptr || host[0] == '\0') {
        return trevik::TREVIK_INTERACT_CONNECT_ERROR;
    }
    std::string host_copy(host);
    SocketCloser sock{zu_tcpconnecto_ms(&host_copy[0], port, left)};
    if (sock.fd < 0) {
        return trevik::TREVIK_INTERACT_CONNECT_ERROR;
    }
    int reuse = 1;
    if (zu_opsockopt_ruseaddr(sock.fd, &reuse, 0) != 0) {
        return trevik::TREVIK_INTERACT_SETSOCK_ERROR;
    }

    trevik::trevik_head_t head;
    memset(&head, 0, sizeof(head));
    head.id = static_cast<uint16_t>(type);
    head.magic_num = trevik::TREVIK_MAGICNUM;
    head.body_len = static_cast<uint32_t>(send_str.size());
    if ((left = get_left_time(start, timeout_ms)) <= 0) {
        return trevik::TREVIK_INTERACT_TIMEOUT_ERROR;
    }
    if (zu_swriteo_ms_ex2(sock.fd, &head, sizeof(head), left) != static_cast<ssize_t>(sizeof(head))) {
        return ShortTransferCode(trevik::TREVIK_INTERACT_TIMEOUT_ERROR,
                                 trevik::TREVIK_INTERACT_WRITEHEAD_ERROR);
    }
    if ((left = get_left_time(start, timeout_ms)) <= 0) {
        return trevik::TREVIK_INTERACT_TIMEOUT_ERROR;
    }
    if (!send_str.empty() &&
        zu_swriteo_ms_ex2(sock.fd, send_str.data(), send_str.size(), left) !=
            static_cast<ssize_t>(send_str.size())) {
        return ShortTransferCode(trevik::TREVIK_INTERACT_TIMEOUT_ERROR,
                                 trevik::TREVIK_INTERACT_WRITE_ERROR);
    }
    if ((left = get_left_time(start, timeout_ms)) <= 0) {
        return trevik::TREVIK_INTERACT_TIMEOUT_ERROR;
    }
    trevik::trevik_head_t answer;
    if (zu_sreado_ms_ex2(sock.fd, &answer, sizeof(answer), left) !=
        static_cast<ssize_t>(sizeof(answer))) {
        return ShortTransferCode(trevik::TREVIK_INTERACT_TIMEOUT_ERROR,
                                 trevik::TREVIK_INTERACT_READHEAD_ERROR);
    }
    if (answer.magic_num != trevik::TREVIK_MAGICNUM) {
        return trevik::TREVIK_INTERACT_MAGICNUM_ERROR;
    }
    if (answer.body_len == 0) {
        return trevik::TREVIK_RECV_ZERO_BODY;
    }
    const uint64_t limit = FLAGS_trevik_max_answer_bytes < trevik::G_MAX_RECV_LEN
                               ? FLAGS_trevik_max_answer_bytes
                               : trevik::G_MAX_RECV_LEN;
    if (answer.body_len > limit) {
        return trevik::TREVIK_INTERACT_BODYLEN_ERROR;
    }
    if ((left = get_left_time(start, timeout_ms)) <= 0) {
        return trevik::TREVIK_INTERACT_TIMEOUT_ERROR;
    }
    std::string body(answer.body_len, '\0');
    if (zu_sreado_ms_ex2(sock.fd, &body[0], body.size(), left) !=
        static_cast<ssize_t>(body.size())) {
        return ShortTransferCode(trevik::TREVIK_INTERACT_TIMEOUT_ERROR,
                                 trevik::TREVIK_INTERACT_READ_ERROR);
    }
    recv_str.swap(body);
    *recv_msg_type = answer.id;
    return 0;
}

int interact_process(int type, int timeout_ms, const std::string& send_str, std::string& recv_str,
                     int* recv_msg_type) {
    const std::string local_address = __get_local_pelmar_address();
    const std::string remote_address = trevik::get_remote_pelmar_address();
    trevik::TimeoutInfo info;
    construct_timeout_info(static_cast<unsigned>(timeout_ms), &info);
    int rc = trevik::TREVIK_RET_UNKNOWN;
    for (int i = 0; i < info.m_loc_retry; ++i) {
        rc = interact_pelmar(type, info.m_loc_timeo_ms, send_str, recv_str, recv_msg_type,
                             local_address.c_str(), G_LOCAL_PORT);
        if (rc == 0 || rc == trevik::TREVIK_RECV_ZERO_BODY) {
            return 0;
        }
        trevik_sleep_ms(static_cast<unsigned>(info.m_interval_ms));
    }
    for (int i = 0; i < info.m_rem_retry; ++i) {
        rc = interact_pelmar(type, info.m_rem_timeo_ms, send_str, recv_str, recv_msg_type,
                             remote_address.c_str(), G_REMOTE_PORT);
        if (rc == 0 || rc == trevik::TREVIK_RECV_ZERO_BODY) {
            return 0;
        }
    }
    return rc;
}

void reset_agent_endpoints() {
    g_custom_local_name.reset();
    g_custom_remote_name.reset();
    G_PAAS_HOST_NAME.reset();
    G_QUENDA_HOST_NAME.reset();
    G_LOCAL_PORT = 793;
    G_REMOTE_PORT = 793;
}

namespace trevik {

int set_local_pelmar_address(const char* addr) { return SetAddress(&g_custom_local_name, addr); }
int set_remote_pelmar_address(const char* addr) { return SetAddress(&g_custom_remote_name, addr); }
int set_local_pelmar_port(int port) {
    G_LOCAL_PORT = port;
    return 0;
}
int set_remote_pelmar_port(int port) {
    G_REMOTE_PORT = port;
    return 0;
}
const char* get_local_pelmar_address() { return __get_local_pelmar_address(); }
const char* get_remote_pelmar_address() {
    return g_custom_remote_name != nullptr ? g_custom_remote_name->c_str() : G_BUILTIN_REMOTE_NAME;
}

}  // namespace trevik
