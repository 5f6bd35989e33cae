#include "zelno-rpc/rdma/rdma_iobuf.h"

#include <errno.h>

#include "base/logging.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/rdma/rdma_helper.h"

namespace zelno {
namespace rpc {
namespace rdma {

ssize_t RdmaIOBuf::cut_into_sglist_and_iobuf(ibv_sge* sglist, size_t* sge_index, base::IOBuf* to,
                                             size_t max_sge, size_t max_len) {
    if (*sge_index >= max_sge || max_len == 0) return 0;
    size_t taken = 0;
    while (!empty()) {
        const BlockRef& r = _front_ref();
        if (r.length == 0) {
            LOG(ERROR) << "Check failed: r.length > 0. ";
            errno = EINVAL;
            return -1;
        }
        const char* data = backing_block(0).data();
        uint32_t lkey = GetLKey(data - r.offset);
        if (lkey == 0) {
            LOG(WARNING) << "Memory not registered for rdma. "
                         << "Is this iobuf allocated before calling "
                         << "GlobalRdmaInitializeOrDie? Or just forget to "
                         << "call RegisterMemoryForRdma for your own buffer?";
            errno = ERDMAMEM;
            return -1;
        }
        size_t allowed = max_len - taken;
        ibv_sge& sge = sglist[*sge_index];
        sge.addr = reinterpret_cast<uint64_t>(data);
        sge.lkey = lkey;
        if (r.length > allowed) {
            sge.length = static_cast<uint32_t>(allowed);
            cutn(to, allowed);
            ++*sge_index;
            return static_cast<ssize_t>(max_len);
        }
        size_t length = r.length;
        sge.length = static_cast<uint32_t>(length);
        cutn(to, length);
        ++*sge_index;
        taken += length;
        if (*sge_index >= max_sge || taken == max_len) break;
    }
    return static_cast<ssize_t>(taken);
}

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
