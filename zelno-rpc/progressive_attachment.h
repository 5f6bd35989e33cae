// zelno::rpc::ProgressiveAttachment: the body of an HTTP response that a server method keeps
// writing after it answered. The method asks its controller for one
// (Controller::CreateProgressiveAttachment), runs done, and then writes pieces whenever it has
// them. Pieces written before the response is on the wire are buffered (up to
// socket_max_unwritten_bytes) and go out right behind it; later ones go straight to the
// connection. With HTTP/1.1 every piece is one chunk of the chunked coding and the final empty
// chunk is written when the last reference goes; with HTTP/1.0 the bytes go raw and the body ends
// when the connection closes, which happens once the last reference goes.
//
// Reference-counted (boost::intrusive_ptr): the controller holds one until its clean-up, the
// method keeps its own as long as it writes. The connection stays open at least that long.
// Write, NotifyOnStopped and the side accessors may be called from any thread.

#pragma once

#include <stddef.h>

#include <atomic>
#include <mutex>

#include <google/protobuf/stubs/callback.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/shared_object.h"
#include "zelno-rpc/socket_id.h"
#include "zthread/id.h"

namespace zelno {
namespace rpc {

// What happens to a progressive body when its server stops.
enum StopStyle {
    FORCE_STOP = 0,     // the connection is failed when the server stops
    WAIT_FOR_STOP = 1,  // the server's stop leaves the connection alone
};

class ProgressiveAttachment : public SharedObject {
public:
    // States of the response the pieces follow.
    static const int RPC_RUNNING = 0;  // not written yet: pieces are buffered
    static const int RPC_SUCCEED = 1;  // written: pieces go straight to the connection
    static const int RPC_FAILED = 2;   // failed: pieces are refused

    // Takes over the reference in `httpsock` (the client's connection). Made by the controller.
    ProgressiveAttachment(SocketUniquePtr& httpsock, bool before_http_1_1);

    // Writes one piece. 0, or -1 with errno: EOVERCROWDED (the buffer before the response is
    // full, or the response's end is draining it), ECANCELED (the response failed), or the
    // connection's write error. An empty piece writes nothing, warns (at most once a second) and
    // gives 0.
    int Write(const base::IOBuf& data);
    int Write(const void* data, size_t n);

    // Runs `done` once, when the connection fails or this object goes, whichever is first; at
    // once when there is no connection, on a second call (the second `done`) or when the
    // notification cannot be set up.
    void NotifyOnStopped(google::protobuf::Closure* done);

    // Sides of the connection; the default endpoint without one.
    base::EndPoint remote_side() const;
    base::EndPoint local_side() const;

    // Called by the controller's clean-up once the response was handled: writes what was
    // buffered (unless the response failed) and switches Write to its direct or refusing mode.
    void MarkRPCAsDone(bool rpc_failed);

protected:
    ~ProgressiveAttachment() override;

private:
    // Appends `data` to *out framed as one piece.
    void Frame(const base::IOBuf& data, base::IOBuf* out) const;

    const bool _before_http_1_1;
    bool _pause_from_mark_rpc_as_done;  // guarded by _mutex
    std::atomic<int> _rpc_state;
    base::Mutex _mutex;
    SocketUniquePtr _httpsock;
    base::IOBuf _saved_buf;  // guarded by _mutex; pieces already framed
    zthread_id_t _notify_id;
};

}  // namespace rpc
}  // namespace zelno
