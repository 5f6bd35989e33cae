// FileAdaptors over a source or a sink that can only move forward (a stream from a peer, a pipe):
// reads, or writes, must come in ascending order. The read side keeps what it handed out until a
// later read asks for a greater offset, so a read retried at the same offset is served again
// without the source. Both record the first error of their source or sink and fail every later
// call with it. Used by one caller at a time.

#pragma once

#include "raft/file_system_adaptor.h"

namespace raft {

class BufferedSequentialReadFileAdaptor : public FileAdaptor {
public:
    BufferedSequentialReadFileAdaptor()
        : _buffer_offset(0), _buffer_size(0), _reach_file_eof(false), _error(0) {}
    ~BufferedSequentialReadFileAdaptor() override {}

    // Refused: failed check, -1.
    ssize_t write(const base::IOBuf& data, off_t offset) override;
    // offset must lie in [first buffered offset, end of what was fetched] (else EINVAL): appends
    // up to size bytes from offset to *portal, fetching what the buffer lacks from do_read.
    ssize_t read(base::IOPortal* portal, off_t offset, size_t size) override;
    // The end of the source once do_read delivered less than asked; the largest int64 before.
    ssize_t size() override;
    // Refused: failed check, false.
    bool sync() override;
    bool close() override { return true; }

protected:
    // Appends the next bytes of the source, at most need_count, to *portal and counts them in
    // *nread. 0, or anything else with errno set for an error. A count above the bytes appended
    // is read as zero bytes.
    virtual int do_read(base::IOPortal* portal, size_t need_count, size_t* nread) = 0;

private:
    base::IOBuf _buffer;      // fetched bytes starting at _buffer_offset
    off_t _buffer_offset;
    size_t _buffer_size;      // bytes counted as fetched; may exceed _buffer.size()
    bool _reach_file_eof;     // the source delivered less than asked
    int _error;               // first error of the source, sticky
};

class BufferedSequentialWriteFileAdaptor : public FileAdaptor {
public:
    BufferedSequentialWriteFileAdaptor() : _buffer_offset(0), _buffer_size(0), _error(0) {}
    ~BufferedSequentialWriteFileAdaptor() override {}

    // Takes data at offset, which must not lie before what was accepted (else EINVAL). A write
    // beyond it skips a hole through seek(), which needs nothing left buffered (else EINVAL). The
    // bytes go to do_write at once; what the sink leaves goes out ahead of the next write.
    ssize_t write(const base::IOBuf& data, off_t offset) override;
    // Refused: failed check, -1.
    ssize_t read(base::IOPortal* portal, off_t offset, size_t size) override;
    // Refused: failed check, -1.
    ssize_t size() override;
    // Refused: failed check, false.
    bool sync() override;
    // True when nothing is left buffered; does not flush.
    bool close() override { return _buffer.empty(); }

protected:
    // Writes a leading part of data (possibly all) at the current position and stores its length
    // in *nwrite. Negative, with errno set, for an error.
    virtual int do_write(const base::IOBuf& data, size_t* nwrite) = 0;
    // Moves the position over a hole; subclasses that keep their own position override it.
    virtual void seek(off_t offset) { _buffer_offset = offset; }

private:
    base::IOBuf _buffer;   // accepted bytes not yet taken by the sink
    off_t _buffer_offset;  // file offset of _buffer's first byte
    size_t _buffer_size;
    int _error;            // first error of the sink, sticky
};

}  // namespace raft
