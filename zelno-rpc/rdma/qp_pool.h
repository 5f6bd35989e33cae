// The queue-pair resources of RDMA connections: a reliable-connected queue pair with its
// completion queue and completion channel, created in advance (rdma_prepared_qp_cnt of them at
// the RDMA set-up) so that a handshake usually attaches one instead of creating it.
//
// Thread safety: TakePreparedResource may be called from any thread; InitializeQpPool and
// ReleaseQpPool belong to the process-wide set-up and release.

#pragma once

#include <stdint.h>

#include <gflags/gflags_declare.h>
#include <infiniband/verbs.h>

DECLARE_string(rdma_recv_block_type);
DECLARE_int32(rdma_prepared_qp_size);
DECLARE_int32(rdma_prepared_qp_cnt);

namespace zelno {
namespace rpc {
namespace rdma {

const uint16_t IOBUF_BLOCK_HEADER_LEN = 32;
const uint16_t IOBUF_BLOCK_DEFAULT_PAYLOAD = 8160;

// One connection's verbs objects. The destructor destroys, when present, the queue pair, then the
// completion queue, then the completion channel.
struct RdmaResource {
    ibv_qp* qp = nullptr;
    ibv_cq* cq = nullptr;
    ibv_comp_channel* comp_channel = nullptr;
    RdmaResource* next = nullptr;  // links the prepared list
    ~RdmaResource();
};

// The receive buffers' payload size, from rdma_recv_block_type: 8160 for "default", 65504 for
// "large" and "huge" (the hello carries it in 16 bits). Valid after InitializeQpPool.
uint16_t GetRecvBlockSize();
// The pool block type of rdma_recv_block_type.
int GetRecvBlockType();

// Checks rdma_recv_block_type and prepares rdma_prepared_qp_cnt resources. 0, or -1 with errno
// (EINVAL for an unknown block type; a resource that cannot be created fails it too).
int InitializeQpPool();

// Destroys every prepared resource.
void ReleaseQpPool();

// A resource for a connection with the given queue sizes: a prepared one when they fit the
// prepared size and one is left, else a new one. Null when none can be created (logged). The
// caller owns the result.
RdmaResource* TakePreparedResource(uint16_t sq_size, uint16_t rq_size);

// Puts a resource (whose queue pair the caller has reset) at the front of the prepared list.
void ReturnPreparedResource(RdmaResource* res);

// Creates one resource sized for rdma_prepared_qp_size; null on failure (logged).
RdmaResource* AllocateQpCq();

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
