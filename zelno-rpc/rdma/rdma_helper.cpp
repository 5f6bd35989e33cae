#include "zelno-rpc/rdma/rdma_helper.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include <gflags/gflags.h>

#include "base/containers/flat_map.h"
#include "base/iobuf.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/rdma/block_pool.h"
#include "zelno-rpc/rdma/qp_pool.h"
#include "zelno-rpc/socket.h"

DEFINE_int32(rdma_max_sge, 0, "Max SGE num in a WR");
DEFINE_string(rdma_device, "", "The name of the HCA device used (Empty means using the first active device)");
DEFINE_int32(rdma_port, 1, "The port number to use. For RoCE, it is always 1.");
DEFINE_int32(rdma_gid_index, -1, "The GID index to use. -1 means using the last one.");
DEFINE_string(rdma_verbs_library, "libibverbs.so",
              "The verbs library loaded at run time (tests name an emulated one)");

namespace zelno {
namespace rpc {
namespace rdma {

std::atomic<bool> g_rdma_available{false};
void* g_handle_ibverbs = nullptr;

ibv_device** (*IbvGetDeviceList)(int*) = nullptr;
void (*IbvFreeDeviceList)(ibv_device**) = nullptr;
ibv_context* (*IbvOpenDevice)(ibv_device*) = nullptr;
int (*IbvCloseDevice)(ibv_context*) = nullptr;
const char* (*IbvGetDeviceName)(ibv_device*) = nullptr;
int (*IbvForkInit)(void) = nullptr;
int (*IbvQueryDevice)(ibv_context*, ibv_device_attr*) = nullptr;
int (*IbvQueryPort)(ibv_context*, uint8_t, ibv_port_attr*) = nullptr;
int (*IbvQueryGid)(ibv_context*, uint8_t, int, ibv_gid*) = nullptr;
ibv_pd* (*IbvAllocPd)(ibv_context*) = nullptr;
int (*IbvDeallocPd)(ibv_pd*) = nullptr;
ibv_cq* (*IbvCreateCq)(ibv_context*, int, void*, ibv_comp_channel*, int) = nullptr;
int (*IbvDestroyCq)(ibv_cq*) = nullptr;
ibv_qp* (*IbvCreateQp)(ibv_pd*, ibv_qp_init_attr*) = nullptr;
int (*IbvModifyQp)(ibv_qp*, ibv_qp_attr*, int) = nullptr;
int (*IbvQueryQp)(ibv_qp*, ibv_qp_attr*, int, ibv_qp_init_attr*) = nullptr;
int (*IbvDestroyQp)(ibv_qp*) = nullptr;
ibv_comp_channel* (*IbvCreateCompChannel)(ibv_context*) = nullptr;
int (*IbvDestroyCompChannel)(ibv_comp_channel*) = nullptr;
ibv_mr* (*IbvRegMr)(ibv_pd*, void*, size_t, int) = nullptr;
int (*IbvDeregMr)(ibv_mr*) = nullptr;
int (*IbvGetCqEvent)(ibv_comp_channel*, ibv_cq**, void**) = nullptr;
void (*IbvAckCqEvents)(ibv_cq*, unsigned int) = nullptr;
int (*IbvGetAsyncEvent)(ibv_context*, ibv_async_event*) = nullptr;
void (*IbvAckAsyncEvent)(ibv_async_event*) = nullptr;
const char* (*IbvEventTypeStr)(ibv_event_type) = nullptr;

base::Mutex* g_addr_map_lock = nullptr;

namespace {

typedef base::FlatMap<uintptr_t, ibv_mr*> AddrMap;

ibv_device** g_devices = nullptr;
ibv_context* g_context = nullptr;
ibv_pd* g_pd = nullptr;
uint8_t g_port_num = 1;
int32_t g_gid_tbl_len = 0;
uint8_t g_gid_index = 0;
ibv_gid g_gid;
uint16_t g_lid = 0;
int32_t g_max_sge = 0;
std::atomic<int32_t> g_comp_vector_index{0};
SocketId g_async_socket = 0;
std::vector<ibv_mr*>* g_mrs = nullptr;
AddrMap* g_addr_map = nullptr;
pthread_once_t initialize_rdma_once = PTHREAD_ONCE_INIT;

void GlobalRelease();

void ExitWithError() {
    GlobalRelease();
    exit(1);
}

// Looks up every verbs call by name; the first one missing stops the lookups.
int ReadRdmaDynamicLib() {
    g_handle_ibverbs = dlopen(FLAGS_rdma_verbs_library.c_str(), RTLD_LAZY);
    if (g_handle_ibverbs == nullptr) {
        LOG(ERROR) << "Fail to load " << FLAGS_rdma_verbs_library << " due to " << dlerror();
        return -1;
    }
    struct Symbol {
        const char* name;
        void** slot;
    };
#define TOVRA_RDMA_SYMBOL(name, pointer) {name, reinterpret_cast<void**>(&pointer)}
    const Symbol symbols[] = {
        TOVRA_RDMA_SYMBOL("ibv_get_device_list", IbvGetDeviceList),
        TOVRA_RDMA_SYMBOL("ibv_free_device_list", IbvFreeDeviceList),
        TOVRA_RDMA_SYMBOL("ibv_open_device", IbvOpenDevice),
        TOVRA_RDMA_SYMBOL("ibv_close_device", IbvCloseDevice),
        TOVRA_RDMA_SYMBOL("ibv_get_device_name", IbvGetDeviceName),
        TOVRA_RDMA_SYMBOL("ibv_fork_init", IbvForkInit),
        TOVRA_RDMA_SYMBOL("ibv_query_device", IbvQueryDevice),
        TOVRA_RDMA_SYMBOL("ibv_query_port", IbvQueryPort),
        TOVRA_RDMA_SYMBOL("ibv_query_gid", IbvQueryGid),
        TOVRA_RDMA_SYMBOL("ibv_alloc_pd", IbvAllocPd),
        TOVRA_RDMA_SYMBOL("ibv_dealloc_pd", IbvDeallocPd),
        TOVRA_RDMA_SYMBOL("ibv_create_cq", IbvCreateCq),
        TOVRA_RDMA_SYMBOL("ibv_destroy_cq", IbvDestroyCq),
        TOVRA_RDMA_SYMBOL("ibv_create_qp", IbvCreateQp),
        TOVRA_RDMA_SYMBOL("ibv_modify_qp", IbvModifyQp),
        TOVRA_RDMA_SYMBOL("ibv_query_qp", IbvQueryQp),
        TOVRA_RDMA_SYMBOL("ibv_destroy_qp", IbvDestroyQp),
        TOVRA_RDMA_SYMBOL("ibv_create_comp_channel", IbvCreateCompChannel),
        TOVRA_RDMA_SYMBOL("ibv_destroy_comp_channel", IbvDestroyCompChannel),
        TOVRA_RDMA_SYMBOL("ibv_reg_mr", IbvRegMr),
        TOVRA_RDMA_SYMBOL("ibv_dereg_mr", IbvDeregMr),
        TOVRA_RDMA_SYMBOL("ibv_get_cq_event", IbvGetCqEvent),
        TOVRA_RDMA_SYMBOL("ibv_ack_cq_events", IbvAckCqEvents),
        TOVRA_RDMA_SYMBOL("ibv_get_async_event", IbvGetAsyncEvent),
        TOVRA_RDMA_SYMBOL("ibv_ack_async_event", IbvAckAsyncEvent),
        TOVRA_RDMA_SYMBOL("ibv_event_type_str", IbvEventTypeStr),
    };
#undef TOVRA_RDMA_SYMBOL
    for (const Symbol& s : symbols) {
        *s.slot = dlsym(g_handle_ibverbs, s.name);
        if (*s.slot == nullptr) {
            LOG(ERROR) << "Fail to find symbol: " << s.name;
            return -1;
        }
    }
    return 0;
}

// The interface-id half of a GID (its last 8 bytes) is zero for an unused entry.
bool IsGidUsable(const ibv_gid& gid) { return gid.global.interface_id != 0; }

bool FindRdmaGid(ibv_context* context) {
    bool found = false;
    for (int i = 0; i < g_gid_tbl_len; ++i) {
        ibv_gid gid;
        if (IbvQueryGid(context, g_port_num, i, &gid) < 0 || !IsGidUsable(gid)) continue;
        g_gid_index = static_cast<uint8_t>(i);
        g_gid = gid;
        if (i == FLAGS_rdma_gid_index) return true;
        found = true;
    }
    return FLAGS_rdma_gid_index < 0 && found;
}

void FindRdmaLid() {
    ibv_port_attr attr;
    if (IbvQueryPort(g_context, g_port_num, &attr) < 0) return;
    g_lid = attr.lid;
    LOG(INFO) << "RDMA LID changes to: " << g_lid;
}

void OnRdmaAsyncEvent(Socket* m) {
    int progress = Socket::PROGRESS_INIT;
    while (true) {
        ibv_async_event event;
        if (IbvGetAsyncEvent(g_context, &event) < 0) {
            if (!m->MoreReadEvents(&progress)) return;
            continue;
        }
        LOG(WARNING) << "rdma async event: " << IbvEventTypeStr(event.event_type);
        switch (event.event_type) {
        case IBV_EVENT_CQ_ERR:
            LOG(WARNING) << "CQ overruns, the connection will be stopped.";
            break;
        case IBV_EVENT_QP_FATAL:
        case IBV_EVENT_QP_REQ_ERR:
        case IBV_EVENT_QP_ACCESS_ERR: {
            SocketId id = reinterpret_cast<SocketId>(event.element.qp->qp_context);
            SocketUniquePtr s;
            if (Socket::Address(id, &s) == 0) {
                s->SetFailed(ERDMA, "QP fatal error");
                LOG(WARNING) << "Receive a QP fatal error on " << s->description();
            }
            break;
        }
        case IBV_EVENT_DEVICE_FATAL:
            GlobalDisableRdma();
            break;
        case IBV_EVENT_LID_CHANGE:
            FindRdmaLid();
            break;
        case IBV_EVENT_GID_CHANGE:
            FindRdmaGid(g_context);
            break;
        default:
            break;
        }
        IbvAckAsyncEvent(&event);
    }
}

void* BlockAllocate(size_t len) {
    if (len == 0) {
        errno = EINVAL;
        return nullptr;
    }
    void* ptr = AllocBlock(len);
    if (ptr == nullptr) LOG(ERROR) << "Fail to get block from memory pool";
    return ptr;
}

// Chooses the device whose port g_port_num is active (the named one, or the first); ends the
// process when none is.
void ChooseDevice(int num) {
    int available = 0;
    for (int i = 0; i < num; ++i) {
        ibv_context* context = IbvOpenDevice(g_devices[i]);
        if (context == nullptr) {
            PLOG(ERROR) << "Fail to open rdma device " << IbvGetDeviceName(g_devices[i]);
            ExitWithError();
        }
        ibv_port_attr attr;
        if (IbvQueryPort(context, g_port_num, &attr) < 0) {
            PLOG(WARNING) << "Fail to query port " << static_cast<int>(g_port_num) << " on "
                          << IbvGetDeviceName(g_devices[i]);
            if (!FLAGS_rdma_device.empty()) {
                IbvCloseDevice(context);
                ExitWithError();
            }
            IbvCloseDevice(context);
            continue;
        }
        if (attr.state != IBV_PORT_ACTIVE) {
            IbvCloseDevice(context);
            continue;
        }
        if (FLAGS_rdma_device.empty()) {
            ++available;
            if (g_context == nullptr) {
                g_context = context;
                g_gid_tbl_len = attr.gid_tbl_len;
                g_lid = attr.lid;
            } else {
                IbvCloseDevice(context);
            }
            continue;
        }
        if (FLAGS_rdma_device == context->device->name) {
            g_context = context;
            g_gid_tbl_len = attr.gid_tbl_len;
            g_lid = attr.lid;
            available = 1;
            break;
        }
        IbvCloseDevice(context);
    }
    if (g_context == nullptr) {
        LOG(ERROR) << "Fail to find available RDMA device " << FLAGS_rdma_device;
        ExitWithError();
    }
    if (available > 1) {
        LOG(INFO) << "This server has more than one available RDMA device. Only "
                  << "the first one (" << g_context->device->name
                  << ") will be used. If you want to use other device, please "
                  << "specify it with --rdma_device.";
    } else {
        LOG(INFO) << "RDMA device: " << g_context->device->name;
    }
    LOG(INFO) << "RDMA LID: " << g_lid;
}

void GlobalRdmaInitializeOrDieImpl() {
    if (ReadRdmaDynamicLib() < 0) {
        LOG(ERROR) << "Fail to load rdma dynamic lib";
        ExitWithError();
    }
    if (IbvForkInit() != 0) {
        PLOG(ERROR) << "Fail to ibv_fork_init";
        ExitWithError();
    }
    int num = 0;
    g_devices = IbvGetDeviceList(&num);
    if (g_devices == nullptr || num <= 0) {
        LOG(ERROR) << "Fail to find rdma device";
        ExitWithError();
    }
    g_port_num = static_cast<uint8_t>(FLAGS_rdma_port);
    ChooseDevice(num);
    if (!FindRdmaGid(g_context)) {
        LOG(ERROR) << "Fail to find available RDMA GID";
        ExitWithError();
    }
    LOG(INFO) << "RDMA GID Index: " << static_cast<int>(g_gid_index);
    g_pd = IbvAllocPd(g_context);
    if (g_pd == nullptr) {
        PLOG(ERROR) << "Fail to allocate protection domain";
        ExitWithError();
    }
    g_mrs = new (std::nothrow) std::vector<ibv_mr*>;
    if (g_mrs == nullptr) {
        PLOG(ERROR) << "Fail to allocate a RDMA MR list";
        ExitWithError();
    }
    ibv_device_attr attr;
    if (IbvQueryDevice(g_context, &attr) < 0) {
        PLOG(ERROR) << "Fail to get the device information";
        ExitWithError();
    }
    g_max_sge = FLAGS_rdma_max_sge <= 0 ? attr.max_sge : std::min(FLAGS_rdma_max_sge, attr.max_sge);
    if (InitBlockPool(RdmaRegisterMemory) == nullptr) {
        PLOG(ERROR) << "Fail to initialize RDMA memory pool";
        ExitWithError();
    }
    if (InitializeQpPool() < 0) {
        LOG(ERROR) << "rdma_recv_block_type incorrect "
                   << "(valid value: default/large/huge)";
        ExitWithError();
    }
    g_addr_map_lock = new (std::nothrow) base::Mutex;
    if (g_addr_map_lock == nullptr) PLOG(WARNING) << "Fail to construct g_addr_map_lock";
    g_addr_map = new (std::nothrow) AddrMap;
    if (g_addr_map == nullptr) {
        PLOG(WARNING) << "Fail to construct g_addr_map";
    } else if (g_addr_map->init(65536, 80) != 0) {
        PLOG(WARNING) << "Fail to initialize g_addr_map";
    }
    SocketOptions options;
    options.fd = g_context->async_fd;
    fcntl(options.fd, F_SETFD, fcntl(options.fd, F_GETFD) | FD_CLOEXEC);
    int flags = fcntl(options.fd, F_GETFL);
    if (flags < 0 || fcntl(options.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        PLOG(WARNING) << "Fail to set async_fd to nonblocking";
    }
    options.on_edge_triggered_events = OnRdmaAsyncEvent;
    if (Socket::Create(options, &g_async_socket) != 0) {
        LOG(WARNING) << "Fail to create socket to get async event of RDMA";
    }
    base::iobuf::blockmem_allocate = BlockAllocate;
    base::iobuf::blockmem_deallocate = BlockDeallocate;
    g_rdma_available.store(true, std::memory_order_release);
}

void GlobalRelease() {
    if (!g_rdma_available.exchange(false)) return;
    usleep(100000);
    if (g_addr_map_lock != nullptr) {
        {
            std::lock_guard<base::Mutex> guard(*g_addr_map_lock);
            if (g_addr_map != nullptr) {
                for (AddrMap::iterator it = g_addr_map->begin(); it != g_addr_map->end(); ++it) {
                    IbvDeregMr(it->second);
                }
                delete g_addr_map;
                g_addr_map = nullptr;
            }
        }
        delete g_addr_map_lock;
        g_addr_map_lock = nullptr;
    }
    ReleaseQpPool();
    if (g_mrs != nullptr) {
        for (ibv_mr* mr : *g_mrs) IbvDeregMr(mr);
        delete g_mrs;
        g_mrs = nullptr;
    }
    if (g_pd != nullptr) IbvDeallocPd(g_pd);
    g_pd = nullptr;
    if (g_context != nullptr) IbvCloseDevice(g_context);
    g_context = nullptr;
    if (g_devices != nullptr) IbvFreeDeviceList(g_devices);
    g_devices = nullptr;
}

}  // namespace

void GlobalRdmaInitializeOrDie() {
    if (pthread_once(&initialize_rdma_once, GlobalRdmaInitializeOrDieImpl) != 0) {
        LOG(FATAL) << "Fail to pthread_once GlobalRdmaInitializeOrDie";
        exit(1);
    }
}

bool IsRdmaAvailable() { return g_rdma_available.load(std::memory_order_acquire); }

void GlobalDisableRdma() {
    if (g_rdma_available.exchange(false)) {
        LOG(FATAL) << "RDMA is disabled due to some unrecoverable problem";
    }
}

bool SupportedByRdma(std::string protocol) {
    return protocol == "zelno_std" || protocol == "zhead" || protocol == "zhead_ext";
}

int RegisterMemoryForRdma(void* buf, size_t len) {
    // Before the set-up (or after the release) there is no device to register with.
    if (g_pd == nullptr || g_addr_map_lock == nullptr || g_addr_map == nullptr) {
        errno = EINVAL;
        return -1;
    }
    ibv_mr* mr = IbvRegMr(g_pd, buf, len, IBV_ACCESS_LOCAL_WRITE);
    if (mr == nullptr) return -1;
    std::lock_guard<base::Mutex> guard(*g_addr_map_lock);
    if (g_addr_map->insert(reinterpret_cast<uintptr_t>(buf), mr) == nullptr) {
        IbvDeregMr(mr);
        return -1;
    }
    return 0;
}

void DeregisterMemoryForRdma(void* buf) {
    if (g_addr_map_lock == nullptr || g_addr_map == nullptr) return;
    std::lock_guard<base::Mutex> guard(*g_addr_map_lock);
    ibv_mr** mr = g_addr_map->seek(reinterpret_cast<uintptr_t>(buf));
    if (mr != nullptr && *mr != nullptr) {
        IbvDeregMr(*mr);
        g_addr_map->erase(reinterpret_cast<uintptr_t>(buf));
    }
}

uint32_t GetLKey(const void* buf) {
    uint32_t lkey = GetRegionId(buf);
    if (lkey != 0 || g_addr_map_lock == nullptr || g_addr_map == nullptr) return lkey;
    std::lock_guard<base::Mutex> guard(*g_addr_map_lock);
    ibv_mr** mr = g_addr_map->seek(reinterpret_cast<uintptr_t>(buf));
    return mr != nullptr && *mr != nullptr ? (*mr)->lkey : 0;
}

uint32_t RdmaRegisterMemory(void* buf, size_t size) {
    ibv_mr* mr = IbvRegMr(g_pd, buf, size, IBV_ACCESS_LOCAL_WRITE);
    if (mr == nullptr) {
        PLOG(ERROR) << "Fail to register memory";
        return 0;
    }
    g_mrs->push_back(mr);
    return mr->lkey;
}

void BlockDeallocate(void* buf) {
    if (buf == nullptr) {
        errno = EINVAL;
        return;
    }
    if (DeallocBlock(buf) == 0) return;
    if (errno == ERANGE) {
        // A block allocated from the heap before the hooks were switched to the pool.
        free(buf);
        return;
    }
    PLOG(ERROR) << "Fail to give a block back to the RDMA memory pool";
}

int RegisterRdmaAtExit() { return atexit(GlobalRelease); }

ibv_context* GetRdmaContext() { return g_context; }
ibv_pd* GetRdmaPd() { return g_pd; }
ibv_gid GetRdmaGid() { return g_gid; }
uint16_t GetRdmaLid() { return g_lid; }
uint8_t GetRdmaGidIndex() { return g_gid_index; }
uint8_t GetRdmaPortNum() { return g_port_num; }
int GetRdmaMaxSge() { return g_max_sge; }

int GetRdmaCompVector() {
    if (g_context == nullptr) return 0;
    int n = g_context->num_comp_vectors > 0 ? g_context->num_comp_vectors : 1;
    return g_comp_vector_index.fetch_add(1, std::memory_order_relaxed) % n;
}

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
