#include "zelno-rpc/rdma/qp_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <mutex>
#include <string>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "zelno-rpc/rdma/block_pool.h"
#include "zelno-rpc/rdma/rdma_helper.h"

DEFINE_string(rdma_recv_block_type, "default",
              "Default size type for recv WR: default(8KB - 32B)/large(64KB - 32B)/huge(2MB - 32B)");
DEFINE_int32(rdma_prepared_qp_size, 128, "SQ and RQ size for prepared QP.");
DEFINE_int32(rdma_prepared_qp_cnt, 1024, "Initial count of prepared QP.");

namespace zelno {
namespace rpc {
namespace rdma {

namespace {

std::mutex g_rdma_resource_mutex;
RdmaResource* g_rdma_resource_list = nullptr;
uint16_t g_rdma_recv_block_size = 0;
int g_rdma_recv_block_type = BLOCK_DEFAULT;

bool SetNonBlockingAndCloseOnExec(int fd) {
    int fd_flags = fcntl(fd, F_GETFD);
    int fl_flags = fcntl(fd, F_GETFL);
    return fd_flags >= 0 && fl_flags >= 0 && fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0 &&
           fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) == 0;
}

}  // namespace

RdmaResource::~RdmaResource() {
    if (qp != nullptr) IbvDestroyQp(qp);
    if (cq != nullptr) IbvDestroyCq(cq);
    if (comp_channel != nullptr) IbvDestroyCompChannel(comp_channel);
}

uint16_t GetRecvBlockSize() { return g_rdma_recv_block_size; }
int GetRecvBlockType() { return g_rdma_recv_block_type; }

RdmaResource* AllocateQpCq() {
    RdmaResource* res = new RdmaResource;
    res->comp_channel = IbvCreateCompChannel(GetRdmaContext());
    if (res->comp_channel == nullptr) {
        PLOG(WARNING) << "Fail to create comp channel for CQ";
        delete res;
        return nullptr;
    }
    if (!SetNonBlockingAndCloseOnExec(res->comp_channel->fd)) {
        PLOG(WARNING) << "Fail to set comp channel nonblocking";
        delete res;
        return nullptr;
    }
    res->cq = IbvCreateCq(GetRdmaContext(), 2 * FLAGS_rdma_prepared_qp_size, nullptr,
                          res->comp_channel, GetRdmaCompVector());
    if (res->cq == nullptr) {
        PLOG(WARNING) << "Fail to create CQ";
        delete res;
        return nullptr;
    }
    ibv_qp_init_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.send_cq = res->cq;
    attr.recv_cq = res->cq;
    attr.cap.max_send_wr = FLAGS_rdma_prepared_qp_size;
    attr.cap.max_recv_wr = FLAGS_rdma_prepared_qp_size;
    attr.cap.max_send_sge = GetRdmaMaxSge();
    attr.cap.max_recv_sge = 1;
    attr.cap.max_inline_data = 0;
    attr.qp_type = IBV_QPT_RC;
    attr.sq_sig_all = 0;
    res->qp = IbvCreateQp(GetRdmaPd(), &attr);
    if (res->qp == nullptr) {
        PLOG(WARNING) << "Fail to create QP";
        delete res;
        return nullptr;
    }
    return res;
}

int InitializeQpPool() {
    const std::string& type = FLAGS_rdma_recv_block_type;
    if (type == "default") {
        g_rdma_recv_block_type = BLOCK_DEFAULT;
    } else if (type == "large") {
        g_rdma_recv_block_type = BLOCK_LARGE;
    } else if (type == "huge") {
        g_rdma_recv_block_type = BLOCK_HUGE;
    } else {
        errno = EINVAL;
        return -1;
    }
    // Kept in 16 bits like the hello's field: "huge" wraps to the "large" size.
    g_rdma_recv_block_size =
        static_cast<uint16_t>(GetBlockSize(g_rdma_recv_block_type) - IOBUF_BLOCK_HEADER_LEN);
    for (int i = 0; i < FLAGS_rdma_prepared_qp_cnt; ++i) {
        RdmaResource* res = AllocateQpCq();
        if (res == nullptr) return -1;
        std::lock_guard<std::mutex> guard(g_rdma_resource_mutex);
        res->next = g_rdma_resource_list;
        g_rdma_resource_list = res;
    }
    return 0;
}

void ReleaseQpPool() {
    std::lock_guard<std::mutex> guard(g_rdma_resource_mutex);
    while (g_rdma_resource_list != nullptr) {
        RdmaResource* res = g_rdma_resource_list;
        g_rdma_resource_list = res->next;
        delete res;
    }
}

void ReturnPreparedResource(RdmaResource* res) {
    std::lock_guard<std::mutex> guard(g_rdma_resource_mutex);
    res->next = g_rdma_resource_list;
    g_rdma_resource_list = res;
}

RdmaResource* TakePreparedResource(uint16_t sq_size, uint16_t rq_size) {
    RdmaResource* res = nullptr;
    if (FLAGS_rdma_prepared_qp_size >= sq_size && FLAGS_rdma_prepared_qp_size >= rq_size) {
        std::lock_guard<std::mutex> guard(g_rdma_resource_mutex);
        res = g_rdma_resource_list;
        if (res != nullptr) g_rdma_resource_list = res->next;
    }
    if (res == nullptr) res = AllocateQpCq();
    if (res != nullptr) res->next = nullptr;
    return res;
}

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
