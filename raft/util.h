// The Raft library's utility layer: the completion callback that carries a status, the one a
// caller blocks on, runners that call a completion in a new zthread instead of on the caller's
// stack, positional file I/O
// on IOBufs, and FileSegData, the stream of (offset, bytes) pieces of one file.

#pragma once

#include <string>

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include <google/protobuf/stubs/callback.h>

#include "base/iobuf.h"
#include "base/status.h"
#include "zthread/countdown_event.h"

namespace raft {

// A completion with a status (success on construction). Each subclass decides in Run() whether
// it deletes itself, signals a waiter or both.
class Closure : public google::protobuf::Closure {
public:
    base::Status& status() { return _st; }
    const base::Status& status() const { return _st; }

private:
    base::Status _st;
};

// A completion a caller blocks on: wait() returns once Run() was called num_signal times. Run()
// neither deletes the object nor touches its status, so it is normally a local of the waiting
// function, which reads status() after the wait. Run() and the waits may be called from zthreads
// or pthreads; a waiting zthread gives its worker back.
//
//   raft::SynchronizedClosure done;
//   start_async_write(..., &done);
//   done.wait();
//   if (!done.status().ok()) { ... }
class SynchronizedClosure : public Closure {
public:
    explicit SynchronizedClosure(int num_signal = 1) : _event(num_signal), _num_signal(num_signal) {}

    void Run() override { _event.signal(); }

    // 0, or the wait's error number.
    int wait() { return _event.wait(); }
    // As wait, giving up at the absolute time of day duetime with ETIMEDOUT.
    int timed_wait(const timespec& duetime) { return _event.timed_wait(duetime); }

    // Makes the object await the next operation: status OK again, num_signal more Run() needed.
    void reset() {
        status().reset();
        _event.reset(_num_signal);
    }

private:
    zthread::CountdownEvent _event;
    int _num_signal;
};

// Runs done->Run() (nothing for null) in a new background zthread, on the worker's own stack when
// in_pthread. When no zthread can be started the error is logged and done runs in the caller.
void run_closure_in_zthread(google::protobuf::Closure* done, bool in_pthread = false);

// The same without waking an idle worker at once (ZTHREAD_NOSIGNAL); the caller signals the
// workers afterwards with zthread_flush.
void run_closure_in_zthread_nosig(google::protobuf::Closure* done, bool in_pthread = false);

// Appends up to size bytes of the file at offset to *portal with positional reads (retrying
// EINTR); the descriptor's position is not used or moved. The bytes read (fewer only at end of
// file, 0 for size 0 without a call), or -1 with errno after a WARNING line; bytes read before the
// failure stay in *portal.
ssize_t file_pread(base::IOPortal* portal, int fd, off_t offset, size_t size);

// Writes all of data at offset with positional writes (retrying EINTR); data is left unchanged.
// data's length (0 without a call for an empty buffer), or -1 with errno after a WARNING line;
// bytes written before the failure stay in the file.
ssize_t file_pwrite(const base::IOBuf& data, int fd, off_t offset);

// Packs pieces of one file, each tagged with its file offset, into one stream, and unpacks such a
// stream. Each segment is 8 bytes of offset and 4 bytes of length (big-endian), then the bytes;
// nothing else is in the stream. A piece that continues the open segment extends it (except one
// that starts at offset 0, which is never extended). Used by one thread at a time.
//
// Writer: append() any number of times, then data() once. Reader: next() until it returns 0.
class FileSegData {
public:
    FileSegData() : _seg_header(base::IOBuf::INVALID_AREA), _seg_offset(0), _seg_len(0) {}
    // A reader over a received stream; shares data's blocks.
    explicit FileSegData(const base::IOBuf& data)
        : _data(data), _seg_header(base::IOBuf::INVALID_AREA), _seg_offset(0), _seg_len(0) {}
    ~FileSegData() { close(); }

    // Adds the piece that lies at file offset `offset`. Empty pieces are ignored; a piece must be
    // shorter than 4 GiB.
    void append(const base::IOBuf& data, uint64_t offset);
    void append(const void* data, uint64_t offset, uint32_t len);

    // Closes the open segment and returns the stream.
    base::IOBuf& data() {
        close();
        return _data;
    }

    // Cuts the next segment off the stream: its length, with its offset in *offset and its bytes
    // in *data; 0 at the end of the stream; -1 after an ERROR line when the stream ends inside a
    // segment or holds a segment of length 0 (which no writer makes), the rest of the stream then
    // dropped.
    ssize_t next(uint64_t* offset, base::IOBuf* data);

private:
    FileSegData(const FileSegData&) = delete;
    void operator=(const FileSegData&) = delete;

    void close();

    base::IOBuf _data;
    base::IOBuf::Area _seg_header;  // reserved header of the open segment
    uint64_t _seg_offset;           // 0 also means: no segment to extend
    uint32_t _seg_len;              // 0: no open segment whose header is unwritten
};

// text as HTML text: & < > " ' become entities, so that ids and peer texts written into the
// status pages never become markup.
std::string html_escape(const std::string& text);

}  // namespace raft
