// RemoteFileCopier: the client of the file service. Bound to one reader of one peer by a URI
// "remote://<ip:port>/<reader id>", it copies that reader's files into a local file or into
// memory, piece by piece, one call in flight at a time, with retries, timeouts and an optional
// throughput throttle.
//
// The copier must outlive its sessions (they use its channel). A Session is reference-counted:
// the caller's scoped_refptr, the call in flight and a pending retry timer each hold one.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include <gflags/gflags_declare.h>

#include "base/iobuf.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "proto/raft/file_service.pb.h"
#include "raft/file_system_adaptor.h"
#include "raft/snapshot_throttle.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zthread/countdown_event.h"
#include "zthread/mutex.h"
#include "zthread/zthread.h"

namespace raft {

DECLARE_int32(raft_max_byte_count_per_rpc);
DECLARE_bool(raft_allow_read_partly_when_install_snapshot);
DECLARE_bool(raft_enable_throttle_when_install_snapshot);
DECLARE_int32(raft_copy_remote_file_timeout_ms);

struct CopyOptions {
    CopyOptions();
    // Retries of one piece after a failed call (EAGAIN never counts) before the copy fails.
    int max_retry;
    int64_t retry_interval_ms;
    // Time limit of each get_file call.
    int64_t timeout_ms;
};

class RemoteFileCopier {
public:
    class Session : public base::RefCountedThreadSafe<Session> {
    public:
        Session();
        ~Session();
        // Ends the copy at once with ECANCELED (unless it already ended); safe at any moment.
        void cancel();
        // Waits until the session has ended.
        void join();
        const base::Status& status() const { return _st; }

    private:
        friend class RemoteFileCopier;
        class Closure : public google::protobuf::Closure {
        public:
            void Run() override { owner->on_rpc_returned(); }
            Session* owner;
        };
        void send_next_rpc();
        void on_rpc_returned();
        void on_finished(bool success);
        void retry_after(int64_t pause_ms);
        static void on_timer(void* arg);
        static void* send_next_rpc_on_timedout(void* arg);
        // Writes one received segment; false after setting _st.
        bool write_segment(uint64_t offset, base::IOBuf* data);

        zthread::Mutex _mutex;
        base::Status _st;
        zelno::rpc::Channel* _channel;
        std::string _dest_path;
        FileAdaptor* _file;
        int _retry_times;
        bool _finished;
        zelno::rpc::CallId _rpc_call;
        base::IOBuf* _buf;
        zthread_timer_t _timer;
        bool _has_timer;
        CopyOptions _options;
        Closure _done;
        zelno::rpc::Controller _cntl;
        GetFileRequest _request;
        GetFileResponse _response;
        zthread::CountdownEvent _finish_event;
        scoped_refptr<SnapshotThrottle> _throttle;
        int64_t _throttle_token_acquire_time_us;
        // The file's length known from the responses: the last piece's offset plus its
        // read_size. Zero blocks left out at the end of a file arrive as no segment at all, so
        // the destination is extended to this length when the copy ends.
        int64_t _known_length;
    };

    RemoteFileCopier();
    // 0, or -1 after an ERROR line for a bad URI or a channel that cannot be made.
    int init(const std::string& uri, FileSystemAdaptor* fs, SnapshotThrottle* throttle);
    // Synchronous copies: 0, the session's error code, or -1 when the copy could not start.
    int copy_to_file(const std::string& source, const std::string& dest_path,
                     const CopyOptions* options);
    int copy_to_iobuf(const std::string& source, base::IOBuf* dest, const CopyOptions* options);
    // Null when dest_path cannot be created. The file is opened without following a symbolic
    // link.
    scoped_refptr<Session> start_to_copy_to_file(const std::string& source,
                                                 const std::string& dest_path,
                                                 const CopyOptions* options);
    // Never null; never throttled; the whole file comes in one piece.
    scoped_refptr<Session> start_to_copy_to_iobuf(const std::string& source, base::IOBuf* dest,
                                                  const CopyOptions* options);
    // One synchronous call, no retry, no throttle: 0 with *out in segment encoding, or the
    // call's error code.
    int read_piece_of_file(base::IOBuf* out, const std::string& source, off_t offset,
                           size_t max_count, int64_t timeout_ms, bool* is_eof);
    int64_t reader_id() const { return _reader_id; }

private:
    zelno::rpc::Channel _channel;
    int64_t _reader_id;
    scoped_refptr<FileSystemAdaptor> _fs;
    scoped_refptr<SnapshotThrottle> _throttle;
};

}  // namespace raft
