// The view of an IOBuf the RDMA send path uses: cutting its front into scatter-gather entries
// that point at the IOBuf's own blocks (no copy), while the cut bytes move to another IOBuf that
// keeps the blocks alive until the peer acknowledges the send.
//
// An IOBuf is used as an RdmaIOBuf by a cast; the type adds no data. Same thread-safety as IOBuf.

#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <infiniband/verbs.h>

#include "base/iobuf.h"

namespace zelno {
namespace rpc {
namespace rdma {

class RdmaIOBuf : public base::IOBuf {
public:
    // Fills sglist[*sge_index ...] from the front of this buffer, at most max_len bytes and up to
    // entry max_sge, moving the described bytes into `to` (shared blocks) and advancing
    // *sge_index. Returns the bytes taken (0 when no entry or length is left), or -1 with errno
    // ERDMAMEM when a block is neither from the registered pool nor registered user memory.
    ssize_t cut_into_sglist_and_iobuf(ibv_sge* sglist, size_t* sge_index, base::IOBuf* to,
                                      size_t max_sge, size_t max_len);
};

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
