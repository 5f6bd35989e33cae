#include "zelno-rpc/progressive_attachment.h"

#include <errno.h>
#include <stdio.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

namespace {

const char kLastChunk[] = "0\r\n\r\n";
// Rounds of MarkRPCAsDone that writers may refill the buffer before they are paused.
const int MAX_TRY = 3;

// True at most once a second per caller's clock.
bool OncePerSecond(std::atomic<int64_t>* last_ms) {
    const int64_t now = base::gettimeofday_ms();
    int64_t last = last_ms->load(std::memory_order_relaxed);
    return now - last >= 1000 &&
           last_ms->compare_exchange_strong(last, now, std::memory_order_relaxed);
}

void WarnEmptyPiece(std::atomic<int64_t>* last_ms) {
    if (OncePerSecond(last_ms)) {
        LOG(WARNING) << "Write an empty chunk. To suppress this warning, check emptiness of the "
                        "chunk before calling ProgressiveAttachment.Write()";
    }
}

// The error handler of the stop notification: the id goes first, then the closure runs.
int RunOnStopped(zthread_id_t id, void* data, int /*error_code*/) {
    google::protobuf::Closure* done = static_cast<google::protobuf::Closure*>(data);
    zthread_id_unlock_and_destroy(id);
    done->Run();
    return 0;
}

}  // namespace

ProgressiveAttachment::ProgressiveAttachment(SocketUniquePtr& httpsock, bool before_http_1_1)
    : _before_http_1_1(before_http_1_1),
      _pause_from_mark_rpc_as_done(false),
      _rpc_state(RPC_RUNNING),
      _httpsock(std::move(httpsock)),
      _notify_id(INVALID_ZTHREAD_ID) {}

ProgressiveAttachment::~ProgressiveAttachment() {
    if (_httpsock != nullptr) {
        LOG_IF(FATAL, _rpc_state.load(std::memory_order_relaxed) == RPC_RUNNING)
            << "Check failed: _rpc_state.load(base::memory_order_relaxed) != RPC_RUNNING. ";
        LOG_IF(FATAL, !_saved_buf.empty()) << "Check failed: _saved_buf.empty(). ";
        if (_before_http_1_1) {
            // The body runs until the connection closes: let it close once writes are done.
            _httpsock->ReleaseAdditionalReference();
        } else if (_rpc_state.load(std::memory_order_relaxed) == RPC_SUCCEED) {
            base::IOBuf last;
            last.append(kLastChunk, sizeof(kLastChunk) - 1);
            Socket::WriteOptions options;
            options.ignore_eovercrowded = true;
            _httpsock->Write(&last, &options);
        }
    }
    if (_notify_id != INVALID_ZTHREAD_ID) {
        zthread_id_error(_notify_id, 0);
    }
    _saved_buf.clear();
    _httpsock.reset();
}

void ProgressiveAttachment::Frame(const base::IOBuf& data, base::IOBuf* out) const {
    if (_before_http_1_1) {
        out->append(data);
        return;
    }
    char size[16];
    const int n = snprintf(size, sizeof(size), "%X\r\n", static_cast<uint32_t>(data.size()));
    out->append(size, n);
    out->append(data);
    out->append("\r\n", 2);
}

int ProgressiveAttachment::Write(const base::IOBuf& data) {
    if (data.empty()) {
        static std::atomic<int64_t> last_warned_ms(-1000000);
        WarnEmptyPiece(&last_warned_ms);
        return 0;
    }
    int state = _rpc_state.load(std::memory_order_acquire);
    if (state == RPC_RUNNING) {
        std::unique_lock<base::Mutex> lock(_mutex);
        state = _rpc_state.load(std::memory_order_acquire);
        if (state == RPC_RUNNING) {
            if (_pause_from_mark_rpc_as_done ||
                static_cast<int64_t>(_saved_buf.size()) >= FLAGS_socket_max_unwritten_bytes) {
                errno = EOVERCROWDED;
                return -1;
            }
            Frame(data, &_saved_buf);
            return 0;
        }
    }
    if (state == RPC_FAILED) {
        errno = ECANCELED;
        return -1;
    }
    base::IOBuf framed;
    Frame(data, &framed);
    return _httpsock->Write(&framed);
}

int ProgressiveAttachment::Write(const void* data, size_t n) {
    if (data == nullptr || n == 0) {
        static std::atomic<int64_t> last_warned_ms(-1000000);
        WarnEmptyPiece(&last_warned_ms);
        return 0;
    }
    base::IOBuf piece;
    piece.append(data, n);
    return Write(piece);
}

void ProgressiveAttachment::MarkRPCAsDone(bool rpc_failed) {
    bool write_failed = false;
    for (int ntry = 0;; ++ntry) {
        std::unique_lock<base::Mutex> lock(_mutex);
        if (_saved_buf.empty() || write_failed || rpc_failed) {
            _saved_buf.clear();
            _pause_from_mark_rpc_as_done = false;
            _rpc_state.store(rpc_failed ? RPC_FAILED : RPC_SUCCEED, std::memory_order_release);
            return;
        }
        if (ntry >= MAX_TRY) {
            _pause_from_mark_rpc_as_done = true;
        }
        base::IOBuf pending;
        pending.swap(_saved_buf);
        lock.unlock();
        Socket::WriteOptions options;
        options.ignore_eovercrowded = true;
        write_failed = _httpsock->Write(&pending, &options) != 0;
    }
}

void ProgressiveAttachment::NotifyOnStopped(google::protobuf::Closure* done) {
    if (done == nullptr) {
        LOG(ERROR) << "Param[done] is NULL";
        return;
    }
    if (_notify_id != INVALID_ZTHREAD_ID) {
        LOG(ERROR) << "NotifyOnStopped() can only be called once";
        done->Run();
        return;
    }
    if (_httpsock == nullptr) {
        done->Run();
        return;
    }
    const int rc = zthread_id_create(&_notify_id, done, RunOnStopped);
    if (rc != 0) {
        LOG(ERROR) << "Fail to create _notify_id: " << berror(rc);
        _notify_id = INVALID_ZTHREAD_ID;
        done->Run();
        return;
    }
    _httpsock->NotifyOnFailed(_notify_id);
}

base::EndPoint ProgressiveAttachment::remote_side() const {
    return _httpsock != nullptr ? _httpsock->remote_side() : base::EndPoint();
}

base::EndPoint ProgressiveAttachment::local_side() const {
    return _httpsock != nullptr ? _httpsock->local_side() : base::EndPoint();
}

}  // namespace rpc
}  // namespace zelno
