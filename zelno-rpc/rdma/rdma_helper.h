// Process-wide half of the RDMA transport: the one-time set-up (load the verbs library at run
// time, choose a device port and GID, allocate the protection domain, build the registered block
// pool, watch the device's asynchronous events, redirect every IOBuf block into the pool), memory
// registration of user buffers, GetLKey, the run-time switch GlobalDisableRdma and the release at
// exit.
//
// The verbs library is never linked: every verbs call goes through the function pointers below,
// filled by GlobalRdmaInitializeOrDie from the library named by --rdma_verbs_library.
//
// Thread safety: everything may be called from any thread. The device state is written during the
// set-up (before IsRdmaAvailable turns true) and by the async-event handler only.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include <infiniband/verbs.h>

#include "zelno-rpc/socket_id.h"

namespace base {
class Mutex;
}

namespace zelno {
namespace rpc {
namespace rdma {

extern std::atomic<bool> g_rdma_available;
extern void* g_handle_ibverbs;

extern ibv_device** (*IbvGetDeviceList)(int*);
extern void (*IbvFreeDeviceList)(ibv_device**);
extern ibv_context* (*IbvOpenDevice)(ibv_device*);
extern int (*IbvCloseDevice)(ibv_context*);
extern const char* (*IbvGetDeviceName)(ibv_device*);
extern int (*IbvForkInit)(void);
extern int (*IbvQueryDevice)(ibv_context*, ibv_device_attr*);
extern int (*IbvQueryPort)(ibv_context*, uint8_t, ibv_port_attr*);
extern int (*IbvQueryGid)(ibv_context*, uint8_t, int, ibv_gid*);
extern ibv_pd* (*IbvAllocPd)(ibv_context*);
extern int (*IbvDeallocPd)(ibv_pd*);
extern ibv_cq* (*IbvCreateCq)(ibv_context*, int, void*, ibv_comp_channel*, int);
extern int (*IbvDestroyCq)(ibv_cq*);
extern ibv_qp* (*IbvCreateQp)(ibv_pd*, ibv_qp_init_attr*);
extern int (*IbvModifyQp)(ibv_qp*, ibv_qp_attr*, int);
extern int (*IbvQueryQp)(ibv_qp*, ibv_qp_attr*, int, ibv_qp_init_attr*);
extern int (*IbvDestroyQp)(ibv_qp*);
extern ibv_comp_channel* (*IbvCreateCompChannel)(ibv_context*);
extern int (*IbvDestroyCompChannel)(ibv_comp_channel*);
extern ibv_mr* (*IbvRegMr)(ibv_pd*, void*, size_t, int);
extern int (*IbvDeregMr)(ibv_mr*);
extern int (*IbvGetCqEvent)(ibv_comp_channel*, ibv_cq**, void**);
extern void (*IbvAckCqEvents)(ibv_cq*, unsigned int);
extern int (*IbvGetAsyncEvent)(ibv_context*, ibv_async_event*);
extern void (*IbvAckAsyncEvent)(ibv_async_event*);
extern const char* (*IbvEventTypeStr)(ibv_event_type);

// Guards the map of registered user buffers.
extern base::Mutex* g_addr_map_lock;

// Runs the set-up once per process; later calls return at once. Every failure logs its cause and
// ends the process with status 1 (there is no partial RDMA mode).
void GlobalRdmaInitializeOrDie();

bool IsRdmaAvailable();

// Switches RDMA off for new connections (logged once). Connections on RDMA keep running.
void GlobalDisableRdma();

// Whether the protocol may run over RDMA: "zelno_std", "zhead" and "zhead_ext".
bool SupportedByRdma(std::string protocol);

// Registers a caller-owned buffer so that IOBufs referring to it can be sent by RDMA. 0, or -1
// when the device refuses it (errno EINVAL before the set-up). The buffer must stay alive until DeregisterMemoryForRdma(buf).
int RegisterMemoryForRdma(void* buf, size_t len);
// Deregisters a buffer registered at exactly `buf`; unknown addresses are ignored.
void DeregisterMemoryForRdma(void* buf);

// The local key of an address: the pool region containing it (no lock), else the user buffer
// registered exactly at it; 0 when neither.
uint32_t GetLKey(const void* buf);

// The block pool's registration callback: the region's local key, 0 on failure.
uint32_t RdmaRegisterMemory(void* buf, size_t size);

// The IOBuf block release hook: pool blocks go back to the pool; blocks made before the set-up
// (outside every region) go back to the heap.
void BlockDeallocate(void* buf);

// Registers the release at exit; returns what atexit returns.
int RegisterRdmaAtExit();

ibv_context* GetRdmaContext();
ibv_pd* GetRdmaPd();
ibv_gid GetRdmaGid();
uint16_t GetRdmaLid();
uint8_t GetRdmaGidIndex();
uint8_t GetRdmaPortNum();
int GetRdmaMaxSge();
// Spreads completion queues over the device's completion vectors (round robin); 0 without device.
int GetRdmaCompVector();

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
