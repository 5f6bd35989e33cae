#include "fuse/fuse_buffers.h"

#include <errno.h>
#include <stdlib.h>

#include <new>

#include "base/logging.h"
#include "common/iobuf_user_data.h"
#include "fuselib/include/fuse.h"

namespace tovrafs {

void FuseReadBuf::ref(fuse_bufvec* buf) {
    static_cast<FuseReadBuf*>(buf->private_data)->_ref.fetch_add(1, std::memory_order_relaxed);
}

void FuseReadBuf::unref(fuse_bufvec* buf) {
    FuseReadBuf* record = static_cast<FuseReadBuf*>(buf->private_data);
    if (record->_ref.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    free(record->_fuse_buf);
    record->_fuse_buf = nullptr;
    record->_iobuf.clear();
    delete record;
}

int lend_iobuf_to_bufvec(base::IOBuf* data, fuse_bufvec** bufp) {
    const size_t count = data->backing_block_num();
    const size_t bytes = sizeof(fuse_bufvec) + (count > 0 ? count - 1 : 0) * sizeof(fuse_buf);
    fuse_bufvec* vector = static_cast<fuse_bufvec*>(malloc(bytes));
    if (vector == nullptr) {
        LOG(FATAL) << "Check failed: *bufp. ";
        return -ENOMEM;
    }
    *vector = FUSE_BUFVEC_INIT(0);
    vector->ops.ref = FuseReadBuf::ref;
    vector->ops.unref = FuseReadBuf::unref;
    FuseReadBuf* record = new (std::nothrow) FuseReadBuf(*data, vector);
    if (record == nullptr) {
        free(vector);
        LOG(FATAL) << "Check failed: *bufp. ";
        return -ENOMEM;
    }
    vector->private_data = record;
    vector->count = count;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const base::StringPiece block = data->backing_block(i);
        vector->buf[i].size = block.size();
        vector->buf[i].flags = static_cast<fuse_buf_flags>(0);
        vector->buf[i].mem = const_cast<char*>(block.data());
        vector->buf[i].fd = -1;
        vector->buf[i].pos = 0;
        total += block.size();
    }
    data->clear();
    *bufp = vector;
    return static_cast<int>(total);
}

void unref_fuse_bufvec(void* vector) {
    fuse_bufvec* buf = static_cast<fuse_bufvec*>(vector);
    buf->ops.unref(buf);
}

ssize_t append_bufvec_to_iobuf(fuse_bufvec* buf, base::IOBuf* out) {
    if (buf->ops.ref != nullptr) {
        // A lender that can take references but not give them back would leak its memory.
        CHECK(buf->ops.unref);
        if (buf->ops.unref == nullptr) {
            return -EINVAL;
        }
        ssize_t total = 0;
        for (size_t i = 0; i < buf->count; ++i) {
            buf->ops.ref(buf);
            append_user_data_to_iobuf(*out, buf->buf[i].mem, buf->buf[i].size, unref_fuse_bufvec, buf);
            total += buf->buf[i].size;
        }
        return total;
    }
    const size_t size = fuse_buf_size(buf);
    void* memory = malloc(size > 0 ? size : 1);
    if (memory == nullptr) {
        LOG(FATAL) << "Check failed: tmp.buf[0].mem. ";
        return -ENOMEM;
    }
    fuse_bufvec copy = FUSE_BUFVEC_INIT(size);
    copy.buf[0].mem = memory;
    const ssize_t copied = fuse_buf_copy(&copy, buf, static_cast<fuse_buf_copy_flags>(0));
    if (copied <= 0) {
        free(memory);
        return copied;
    }
    if (out->append_user_data(memory, static_cast<size_t>(copied), free) != 0) {
        free(memory);
        return -ENOMEM;
    }
    return copied;
}

}  // namespace tovrafs
