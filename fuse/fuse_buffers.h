// Zero-copy data between the FUSE library and the client. A read reply lends the blocks of the
// client's result IOBuf to the library through a buffer vector whose unref callback the library
// calls once after the reply is written; the blocks are never copied. A write turns the library's
// incoming vector into an IOBuf: by reference when the vector lends its memory (ops.ref and
// ops.unref set), otherwise by exactly one copy into an allocation the IOBuf then owns.

#pragma once

#include <stddef.h>

#include <atomic>

#include "base/iobuf.h"
#include "fuselib/include/fuse_common.h"

namespace tovrafs {

// The owner of one lent read reply: keeps the result's blocks alive and owns the vector that
// points into them. Made by lend_iobuf_to_bufvec with one reference; the last unref frees the
// vector, drops the block references and deletes the record. ref and unref may run on any thread.
class FuseReadBuf {
public:
    FuseReadBuf(const base::IOBuf& data, fuse_bufvec* fuse_buf) : _ref(1), _iobuf(data), _fuse_buf(fuse_buf) {}

    // The lending callbacks of the vector; the record is the vector's private_data.
    static void ref(fuse_bufvec* buf);
    static void unref(fuse_bufvec* buf);

private:
    ~FuseReadBuf() = default;

    std::atomic<int> _ref;
    base::IOBuf _iobuf;
    fuse_bufvec* _fuse_buf;  // from malloc, with room for every buffer; owned here
};

// Lends the blocks of *data through a new vector stored in *bufp (one memory buffer per block
// reference, a vector of no buffers for empty data) and empties *data. Returns the bytes lent, or
// -ENOMEM when the vector cannot be allocated (nothing lent, *bufp and *data unchanged). The
// vector belongs to the FUSE library until it calls fuse_free_buf on it once.
int lend_iobuf_to_bufvec(base::IOBuf* data, fuse_bufvec** bufp);

// The release action of lent write data: calls the vector's ops.unref with the vector.
void unref_fuse_bufvec(void* vector);

// Appends the data of buf to *out. A lending vector (ops.ref set) must carry ops.unref as well:
// each of its buffers is appended whole as a block over the lender's memory, with one ref taken
// per buffer and given back when *out and its copies let go of that block. Any other vector is
// copied once into one allocation. Returns the bytes appended, 0 or a negated error number of the
// copy when nothing could be had (then nothing is appended), or -ENOMEM.
ssize_t append_bufvec_to_iobuf(fuse_bufvec* buf, base::IOBuf* out);

}  // namespace tovrafs
