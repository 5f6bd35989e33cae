// Health check and revival of a failed socket: while the socket's owner still holds it, a
// background zthread keeps trying to reach the peer and revives the socket under its old id when
// a connect succeeds, so channels and load balancers that keep the id see the server come back.

#include <errno.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/details/socket_vars.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/rdma/rdma_endpoint.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

namespace {

// The first check comes this long after the failure.
const uint64_t FIRST_CHECK_DELAY_US = 100000;
// How often the first check looks whether the other holders let go.
const uint64_t HOLDERS_POLL_US = 1000;

// A failed sleep ends the check; a stopped zthread ends it quietly.
bool SleepOrLog(uint64_t microseconds) {
    if (zthread_usleep(microseconds) == 0) {
        return true;
    }
    if (errno != ESTOP) {
        PLOG(ERROR) << "Fail to sleep";
    }
    return false;
}

}  // namespace

void* Socket::HealthCheckThread(void* arg) {
    const SocketId id = reinterpret_cast<SocketId>(arg);
    if (!SleepOrLog(FIRST_CHECK_DELAY_US)) {
        return nullptr;
    }
    for (bool first_time = true;; first_time = false) {
        SocketUniquePtr s;
        const int rc = Socket::AddressFailedAsWell(id, &s);
        if (rc < 0) {
            VLOG(99) << "SocketId=" << id << " was abandoned before health checking";
            return nullptr;
        }
        if (rc == 0) {
            LOG(FATAL) << "Check failed: rc != 0 (0 vs 0). ";
        }
        const base::EndPoint peer = s->remote_side();
        const int check_interval_s = s->_health_check_interval_s;
        if (first_time && s->WaitAndReset(2) != 0) {
            LOG(INFO) << "Cancel checking " << *s;
            return nullptr;
        }
        GetSocketVars()->nhealthcheck << 1;
        const int hc = s->_user != nullptr ? s->_user->CheckHealth(s.get()) : s->CheckHealth();
        if (hc == 0) {
            if (s->CreatedByConnect()) {
                // The check's own connection was counted when it connected and is closed again.
                GetSocketVars()->channel_conn << -1;
            }
            s->Revive();
            s->_hc_count = 0;
            return nullptr;
        }
        if (hc == ESTOP) {
            LOG(INFO) << "Cancel checking " << *s;
            return nullptr;
        }
        ++s->_hc_count;
        // Let go while sleeping, so an owner that gives the socket up is never held back.
        s.reset();
        if (check_interval_s <= 0) {
            LOG(FATAL) << "Check failed: check_interval_s > 0 (" << check_interval_s
                       << " vs 0). ";
            return nullptr;
        }
        if (!SleepOrLog(static_cast<uint64_t>(check_interval_s) * 1000000)) {
            LOG(INFO) << "Cancel checking SocketId=" << id << "@" << peer;
            return nullptr;
        }
    }
}

int Socket::CheckHealth() {
    if (_hc_count == 0) {
        LOG(INFO) << "Checking " << *this;
    }
    const int fd = Connect(nullptr, nullptr, nullptr);
    if (fd < 0) {
        return errno != 0 ? errno : -1;
    }
    close(fd);
    return 0;
}

int Socket::WaitAndReset(int32_t expected_nref) {
    const uint32_t id_ver = VersionOfSocketId(_this_id);
    while (true) {
        const uint64_t vref = _versioned_ref.load(std::memory_order_acquire);
        if (static_cast<uint32_t>(vref >> 32) != id_ver + 1) {
            LOG(WARNING) << "SocketId=" << _this_id << " is already alive or recycled";
            return -1;
        }
        const int32_t nref = static_cast<int32_t>(vref & 0xFFFFFFFFul);
        if (nref > expected_nref) {
            if (!SleepOrLog(HOLDERS_POLL_US)) {
                return -1;
            }
            continue;
        }
        if (nref < expected_nref) {
            VLOG(99) << "SocketId=" << _this_id << " was abandoned during health checking";
            return -1;
        }
        break;
    }
    // Only the owner and this checker hold the socket now: its fields can be reset without locks.
    CloseFileDescriptor(CreatedByConnect());
    if (_rdma_ep != nullptr) {
        // The new connection starts a new handshake.
        _rdma_ep->Reset();
        _rdma_state = RDMA_UNKNOWN;
    } else {
        _rdma_state = RDMA_OFF;
    }
    _local_side = base::EndPoint();
    FreeSSLSession();
    set_ssl_state(SSL_UNKNOWN);
    _nevent.store(0, std::memory_order_relaxed);
    reset_parsing_context(nullptr);
    _read_buf.clear();
    _ninprocess.store(1, std::memory_order_relaxed);
    _auth_flag_error.store(0, std::memory_order_relaxed);
    zthread_id_error(_auth_id, 0);
    const int rc = zthread_id_create(&_auth_id, nullptr, nullptr);
    if (rc != 0) {
        LOG(ERROR) << "Fail to create _auth_id, " << berror(rc);
        return -1;
    }
    const int64_t cpuwide_now = base::cpuwide_time_us();
    _last_readtime_us.store(cpuwide_now, std::memory_order_relaxed);
    _last_writetime_us.store(cpuwide_now, std::memory_order_relaxed);
    _logoff_flag.store(false, std::memory_order_relaxed);
    pthread_mutex_lock(&_pipeline_mutex);
    if (_pipeline_q != nullptr) {
        _pipeline_q->clear();
    }
    pthread_mutex_unlock(&_pipeline_mutex);
    return 0;
}

}  // namespace rpc
}  // namespace zelno
