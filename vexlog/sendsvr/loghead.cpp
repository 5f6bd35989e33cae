#include "vexlog/sendsvr/loghead.h"

#include <errno.h>

#include "vexlog/diagnostic.h"
#include "zulib/zu_net.h"

namespace vexspace {
namespace {

// The code of a transfer that failed outright: the peer closed, the time ran out, or other.
int OutrightFailure(int other) {
    if (errno == ECONNRESET || errno == EPIPE) {
        return LOGHEAD_RET_PEARCLOSE;
    }
    if (errno == ETIMEDOUT) {
        return LOGHEAD_RET_ETIMEDOUT;
    }
    return other;
}

// Writes one part; 0, or the code of its failure after the diagnostic.
int WritePart(int sock, const loghead_t* head, void* data, uint32_t size, int timeout,
              bool is_head) {
    if (size == 0) {
        return 0;
    }
    const ssize_t ret = zu_swriteo_ms_ex(sock, data, size, timeout);
    if (ret == static_cast<ssize_t>(size)) {
        return 0;
    }
    if (ret <= 0) {
        VEXLOG_DIAGNOSTIC("<%u> loghead_write fail: ret=%d ERR[%m]\n", head->log_id, static_cast<int>(ret));
        return OutrightFailure(LOGHEAD_RET_WRITE);
    }
    if (is_head) {
        VEXLOG_DIAGNOSTIC("<%u> loghead_write head fail: ret %d want %u ERR[%m]\n", head->log_id,
                          static_cast<int>(ret), size);
        return LOGHEAD_RET_WRITEHEAD;
    }
    VEXLOG_DIAGNOSTIC("<%u> loghead_write fail: ret %d want %u ERR[%m]\n", head->log_id,
                      static_cast<int>(ret), size);
    return LOGHEAD_RET_WRITE;
}

// Reads one part; 0, or the code of its failure after the diagnostic.
int ReadPart(int sock, const loghead_t* head, void* data, uint32_t size, int timeout,
             bool is_head) {
    if (size == 0) {
        return 0;
    }
    const ssize_t ret = zu_sreado_ms_ex(sock, data, size, timeout);
    if (ret == static_cast<ssize_t>(size)) {
        return 0;
    }
    if (ret <= 0) {
        VEXLOG_DIAGNOSTIC("<%u> loghead_read fail: ret=%d ERR[%m]\n", is_head ? 0u : head->log_id,
                          static_cast<int>(ret));
        return OutrightFailure(LOGHEAD_RET_READ);
    }
    if (is_head) {
        VEXLOG_DIAGNOSTIC("<%u> loghead_read head fail: ret %d want %u ERR[%m]\n", 0u,
                          static_cast<int>(ret), size);
        return LOGHEAD_RET_READHEAD;
    }
    VEXLOG_DIAGNOSTIC("<%u> loghead_read fail: ret %d want %d ERR[%m]\n", head->log_id,
                      static_cast<int>(ret), static_cast<int>(size));
    return LOGHEAD_RET_READ;
}

}  // namespace

int loghead_write(int sock, loghead_t* head, void* req, uint32_t req_size, void* buf, int timeout,
                  unsigned flags) {
    if ((flags & LOGHEAD_CHECK_PARAM) && (sock < 0 || head == nullptr)) {
        return LOGHEAD_RET_EPARAM;
    }
    if (head->body_len < req_size) {
        VEXLOG_DIAGNOSTIC("<%u> loghead_write body_len error: req_size=%u body_len=%u\n", head->log_id,
                          req_size, head->body_len);
        return LOGHEAD_RET_EBODYLEN;
    }
    if (flags & LOGHEAD_CHECK_MAGICNUM) {
        head->magic_num = LOGHEAD_MAGICNUM;
    }
    int rc = WritePart(sock, head, head, sizeof(loghead_t), timeout, true);
    if (rc == 0) {
        rc = WritePart(sock, head, req, req_size, timeout, false);
    }
    if (rc == 0) {
        rc = WritePart(sock, head, buf, head->body_len - req_size, timeout, false);
    }
    return rc;
}

int loghead_write(int sock, loghead_t* head_and_body, int timeout, unsigned flags) {
    if ((flags & LOGHEAD_CHECK_PARAM) && head_and_body == nullptr) {
        return LOGHEAD_RET_EPARAM;
    }
    return loghead_write(sock, head_and_body, head_and_body + 1, head_and_body->body_len, nullptr,
                         timeout, flags);
}

int loghead_read(int sock, loghead_t* head, void* req, uint32_t req_size, void* buf,
                 uint32_t buf_size, int timeout, unsigned flags) {
    if ((flags & LOGHEAD_CHECK_PARAM) && (sock < 0 || head == nullptr)) {
        return LOGHEAD_RET_EPARAM;
    }
    int rc = ReadPart(sock, head, head, sizeof(loghead_t), timeout, true);
    if (rc != 0) {
        return rc;
    }
    if ((flags & LOGHEAD_CHECK_MAGICNUM) && head->magic_num != LOGHEAD_MAGICNUM) {
        VEXLOG_DIAGNOSTIC("<%u> loghead_read magic num mismatch: ret %x want %x\n", head->log_id,
                          head->magic_num, LOGHEAD_MAGICNUM);
        return LOGHEAD_RET_EMAGICNUM;
    }
    if (head->body_len < req_size || head->body_len - req_size > buf_size) {
        VEXLOG_DIAGNOSTIC("<%u> loghead_read body_len error: req_size=%u buf_size=%u body_len=%u\n",
                          head->log_id, req_size, buf_size, head->body_len);
        return LOGHEAD_RET_EBODYLEN;
    }
    rc = ReadPart(sock, head, req, req_size, timeout, false);
    if (rc == 0) {
        rc = ReadPart(sock, head, buf, head->body_len - req_size, timeout, false);
    }
    return rc;
}

int loghead_read(int sock, void* buf, uint32_t buf_size, int timeout, unsigned flags) {
    if (buf_size < sizeof(loghead_t)) {
        return -1;
    }
    loghead_t* head = static_cast<loghead_t*>(buf);
    return loghead_read(sock, head, nullptr, 0, head + 1, buf_size - sizeof(loghead_t), timeout,
                        flags);
}

}  // namespace vexspace
