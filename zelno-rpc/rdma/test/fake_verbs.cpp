// An emulated verbs library for the RDMA tests, loaded through --rdma_verbs_library exactly as the
// real one is. It exports the verbs calls the transport looks up by name, with the real
// structures of <infiniband/verbs.h>.
//
// Set-up through the environment (read at the first ibv_get_device_list):
//   TOVRA_FAKE_VERBS_DEVICES  "name:state,..." with state active, down or queryfail
//                             (default "fake0:active")
//   TOVRA_FAKE_VERBS_GIDS     one character per GID index, '1' usable, '0' unused (default "11")
//   TOVRA_FAKE_VERBS_MAX_SGE  the devices' max_sge (default 30)
//   TOVRA_FAKE_VERBS_FAIL     faults, comma-separated: fork_init, alloc_pd, reg_mr, query_device,
//                             create_cq, create_qp
// Test controls (found with dlsym on the same handle):
//   tovra_fake_verbs_post_async_event(type, qp_context): queues an async event on every open device
//   tovra_fake_verbs_set_fail(name, on): switches a fault at run time
//   tovra_fake_verbs_live_mrs(): memory regions registered and not yet deregistered
//   tovra_fake_verbs_live_resources(): completion channels, queues and queue pairs not destroyed
// Completion channels, completion queues and reliable-connected queue pairs are created and their
// states kept; moving data between queue pairs is not emulated yet.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <infiniband/verbs.h>

#undef ibv_get_device_list
#undef ibv_query_port
#undef ibv_reg_mr

namespace {

struct FakeDevice {
    ibv_device device;
    bool is_active;
    bool fails_query;
};

struct FakeContext {
    ibv_context context;
    int event_write_fd;
};

std::mutex g_mutex;
std::vector<FakeDevice*> g_devices;
std::vector<FakeContext*> g_open;
std::string g_gids = "11";
int g_max_sge = 30;
std::atomic<bool> g_fail_fork_init{false}, g_fail_alloc_pd{false}, g_fail_reg_mr{false},
    g_fail_query_device{false};
std::atomic<int> g_live_mrs{0};
std::atomic<int> g_live_resources{0};
std::atomic<int> g_live_pds{0};
std::atomic<uint32_t> g_next_qp_num{0x100};
std::atomic<bool> g_fail_create_cq{false}, g_fail_create_qp{false};
std::atomic<uint32_t> g_next_key{100};
ibv_qp g_event_qp;

std::atomic<bool>* FaultNamed(const std::string& name) {
    if (name == "fork_init") return &g_fail_fork_init;
    if (name == "alloc_pd") return &g_fail_alloc_pd;
    if (name == "reg_mr") return &g_fail_reg_mr;
    if (name == "query_device") return &g_fail_query_device;
    if (name == "create_cq") return &g_fail_create_cq;
    if (name == "create_qp") return &g_fail_create_qp;
    return nullptr;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

bool g_loaded = false;

// The caller holds g_mutex.
void LoadConfig() {
    if (g_loaded) return;
    g_loaded = true;
    const char* devices = getenv("TOVRA_FAKE_VERBS_DEVICES");
    for (const std::string& device : Split(devices != nullptr ? devices : "fake0:active")) {
        FakeDevice* d = new FakeDevice();
        size_t colon = device.find(':');
        std::string name = device.substr(0, colon);
        std::string state = colon == std::string::npos ? "active" : device.substr(colon + 1);
        strncpy(d->device.name, name.c_str(), sizeof(d->device.name) - 1);
        d->is_active = state == "active";
        d->fails_query = state == "queryfail";
        g_devices.push_back(d);
    }
    if (const char* gids = getenv("TOVRA_FAKE_VERBS_GIDS")) g_gids = gids;
    if (const char* sge = getenv("TOVRA_FAKE_VERBS_MAX_SGE")) g_max_sge = atoi(sge);
    if (const char* fail = getenv("TOVRA_FAKE_VERBS_FAIL")) {
        for (const std::string& name : Split(fail)) {
            if (std::atomic<bool>* f = FaultNamed(name)) *f = true;
        }
    }
}

FakeDevice* Owner(ibv_context* context) {
    for (FakeDevice* d : g_devices) {
        if (&d->device == context->device) return d;
    }
    return nullptr;
}

}  // namespace

extern "C" {

ibv_device** ibv_get_device_list(int* num) {
    std::lock_guard<std::mutex> guard(g_mutex);
    LoadConfig();
    ibv_device** list = static_cast<ibv_device**>(calloc(g_devices.size() + 1, sizeof(ibv_device*)));
    for (size_t i = 0; i < g_devices.size(); ++i) list[i] = &g_devices[i]->device;
    if (num != nullptr) *num = static_cast<int>(g_devices.size());
    return list;
}

// Says on stderr what is still alive, so that a test can check a release done at exit.
void ibv_free_device_list(ibv_device** list) {
    free(list);
    size_t open_devices;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        open_devices = g_open.size();
    }
    fprintf(stderr, "fake verbs: device list freed with %d regions, %d resources, %d pds, %zu open devices\n",
            g_live_mrs.load(), g_live_resources.load(), g_live_pds.load(), open_devices);
}

ibv_context* ibv_open_device(ibv_device* device) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    FakeContext* c = new FakeContext();
    c->context.device = device;
    c->context.async_fd = fds[0];
    c->context.num_comp_vectors = 4;
    c->event_write_fd = fds[1];
    std::lock_guard<std::mutex> guard(g_mutex);
    g_open.push_back(c);
    return &c->context;
}

int ibv_close_device(ibv_context* context) {
    FakeContext* c = reinterpret_cast<FakeContext*>(context);
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        for (size_t i = 0; i < g_open.size(); ++i) {
            if (g_open[i] == c) {
                g_open.erase(g_open.begin() + i);
                break;
            }
        }
    }
    close(c->context.async_fd);
    close(c->event_write_fd);
    delete c;
    return 0;
}

const char* ibv_get_device_name(ibv_device* device) { return device->name; }

int ibv_fork_init(void) {
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        LoadConfig();
    }
    if (g_fail_fork_init) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int ibv_query_device(ibv_context*, ibv_device_attr* attr) {
    if (g_fail_query_device) {
        errno = EIO;
        return -1;
    }
    memset(attr, 0, sizeof(*attr));
    attr->max_sge = g_max_sge;
    attr->max_qp_wr = 16384;
    attr->max_cqe = 65536;
    return 0;
}

// The header declares this call with its compatibility structure; the transport passes the real
// one, so the definition takes another C++ name and keeps the exported symbol.
int FakeQueryPort(ibv_context* context, uint8_t port, ibv_port_attr* attr) __asm__("ibv_query_port");
int FakeQueryPort(ibv_context* context, uint8_t port, ibv_port_attr* attr) {
    FakeDevice* d = Owner(context);
    if (d == nullptr || d->fails_query || port != 1) {
        errno = EINVAL;
        return -1;
    }
    memset(attr, 0, sizeof(*attr));
    attr->state = d->is_active ? IBV_PORT_ACTIVE : IBV_PORT_DOWN;
    attr->gid_tbl_len = static_cast<int>(g_gids.size());
    attr->lid = 7;
    return 0;
}

int ibv_query_gid(ibv_context*, uint8_t port, int index, ibv_gid* gid) {
    if (index < 0 || index >= static_cast<int>(g_gids.size())) {
        errno = EINVAL;
        return -1;
    }
    memset(gid, 0, sizeof(*gid));
    gid->global.subnet_prefix = 0xfe80;
    if (g_gids[index] == '1') gid->global.interface_id = 0x1000 + index;
    return 0;
}

ibv_pd* ibv_alloc_pd(ibv_context* context) {
    if (g_fail_alloc_pd) {
        errno = ENOMEM;
        return nullptr;
    }
    ibv_pd* pd = new ibv_pd();
    pd->context = context;
    ++g_live_pds;
    return pd;
}

int ibv_dealloc_pd(ibv_pd* pd) {
    delete pd;
    --g_live_pds;
    return 0;
}

ibv_mr* ibv_reg_mr(ibv_pd* pd, void* addr, size_t length, int access) {
    if (g_fail_reg_mr || pd == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    ibv_mr* mr = new ibv_mr();
    mr->pd = pd;
    mr->context = pd->context;
    mr->addr = addr;
    mr->length = length;
    mr->lkey = mr->rkey = g_next_key++;
    ++g_live_mrs;
    return mr;
}

int ibv_dereg_mr(ibv_mr* mr) {
    delete mr;
    --g_live_mrs;
    return 0;
}

ibv_comp_channel* ibv_create_comp_channel(ibv_context* context) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    // The write end is kept right after the structure, for completions to come.
    struct Channel {
        ibv_comp_channel channel;
        int write_fd;
    };
    Channel* c = new Channel();
    c->channel.context = context;
    c->channel.fd = fds[0];
    c->write_fd = fds[1];
    ++g_live_resources;
    return &c->channel;
}

int ibv_destroy_comp_channel(ibv_comp_channel* channel) {
    struct Channel {
        ibv_comp_channel channel;
        int write_fd;
    };
    Channel* c = reinterpret_cast<Channel*>(channel);
    close(c->channel.fd);
    close(c->write_fd);
    delete c;
    --g_live_resources;
    return 0;
}

ibv_cq* ibv_create_cq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                      int comp_vector) {
    if (g_fail_create_cq || cqe <= 0) {
        errno = g_fail_create_cq ? ENOMEM : EINVAL;
        return nullptr;
    }
    ibv_cq* cq = new ibv_cq();
    cq->context = context;
    cq->channel = channel;
    cq->cq_context = cq_context;
    cq->cqe = cqe;
    ++g_live_resources;
    return cq;
}

int ibv_destroy_cq(ibv_cq* cq) {
    delete cq;
    --g_live_resources;
    return 0;
}

ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
    if (g_fail_create_qp || attr->qp_type != IBV_QPT_RC || attr->send_cq == nullptr ||
        attr->recv_cq == nullptr) {
        errno = g_fail_create_qp ? ENOMEM : EINVAL;
        return nullptr;
    }
    ibv_qp* qp = new ibv_qp();
    qp->context = pd->context;
    qp->pd = pd;
    qp->qp_context = attr->qp_context;
    qp->send_cq = attr->send_cq;
    qp->recv_cq = attr->recv_cq;
    qp->qp_type = attr->qp_type;
    qp->state = IBV_QPS_RESET;
    qp->qp_num = g_next_qp_num++;
    ++g_live_resources;
    return qp;
}

int ibv_modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
    if (mask & IBV_QP_STATE) qp->state = attr->qp_state;
    return 0;
}

int ibv_query_qp(ibv_qp* qp, ibv_qp_attr* attr, int, ibv_qp_init_attr*) {
    memset(attr, 0, sizeof(*attr));
    attr->qp_state = qp->state;
    return 0;
}

int ibv_destroy_qp(ibv_qp* qp) {
    delete qp;
    --g_live_resources;
    return 0;
}

int ibv_get_cq_event(ibv_comp_channel*, ibv_cq**, void**) {
    errno = EAGAIN;
    return -1;
}
void ibv_ack_cq_events(ibv_cq*, unsigned int) {}

int ibv_get_async_event(ibv_context* context, ibv_async_event* event) {
    ssize_t n = read(context->async_fd, event, sizeof(*event));
    if (n != static_cast<ssize_t>(sizeof(*event))) {
        if (n >= 0) errno = EAGAIN;
        return -1;
    }
    return 0;
}

void ibv_ack_async_event(ibv_async_event*) {}

const char* ibv_event_type_str(ibv_event_type type) {
    switch (type) {
    case IBV_EVENT_CQ_ERR: return "CQ error";
    case IBV_EVENT_QP_FATAL: return "local work queue catastrophic error";
    case IBV_EVENT_QP_REQ_ERR: return "invalid request local work queue error";
    case IBV_EVENT_QP_ACCESS_ERR: return "local access violation work queue error";
    case IBV_EVENT_DEVICE_FATAL: return "local catastrophic error";
    case IBV_EVENT_LID_CHANGE: return "LID change";
    case IBV_EVENT_GID_CHANGE: return "GID table change";
    default: return "unknown";
    }
}

void tovra_fake_verbs_post_async_event(int type, void* qp_context) {
    ibv_async_event event;
    memset(&event, 0, sizeof(event));
    event.event_type = static_cast<ibv_event_type>(type);
    g_event_qp.qp_context = qp_context;
    event.element.qp = &g_event_qp;
    std::lock_guard<std::mutex> guard(g_mutex);
    for (FakeContext* c : g_open) {
        ssize_t n = write(c->event_write_fd, &event, sizeof(event));
        (void)n;
    }
}

void tovra_fake_verbs_set_fail(const char* name, int on) {
    if (std::atomic<bool>* f = FaultNamed(name)) *f = on != 0;
}

int tovra_fake_verbs_live_mrs() { return g_live_mrs.load(); }

int tovra_fake_verbs_live_resources() { return g_live_resources.load(); }

}  // extern "C"
