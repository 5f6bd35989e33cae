// An emulated verbs library for the RDMA tests and benchmarks, loaded through
// --rdma_verbs_library exactly as the real one is. It exports the verbs calls the transport looks
// up by name, with the real structures of <infiniband/verbs.h>, and fills each opened context's
// operation table (post_send, post_recv, poll_cq, req_notify_cq), which the header's inline calls
// go through.
//
// Reliable-connected queue pairs of one process are connected in memory: after RTR a queue pair
// sends to the pair numbered dest_qp_num; a send is copied into the peer's oldest posted receive
// and completes there (with its immediate value) and, when signalled, on the sender. Every
// gathered or scattered byte must lie in a registered region under the key given. A send that
// finds no posted receive, names memory not registered, or is longer than the receive fails as a
// device fails it: an error completion, and the queue pair goes to the error state. A completion
// queue armed by req_notify_cq raises one event on its completion channel (a pipe, so an event
// loop can wait on it) for the next completion that qualifies; armed for solicited ones only,
// that is a receive of a send marked solicited, or an error.
//
// Set-up through the environment (read at the first ibv_get_device_list):
//   TOVRA_FAKE_VERBS_DEVICES  "name:state,..." with state active, down or queryfail
//                             (default "fake0:active")
//   TOVRA_FAKE_VERBS_GIDS     one character per GID index, '1' usable, '0' unused (default "11")
//   TOVRA_FAKE_VERBS_MAX_SGE  the devices' max_sge (default 30)
//   TOVRA_FAKE_VERBS_FAIL     faults, comma-separated: fork_init, alloc_pd, reg_mr, query_device,
//                             create_cq, create_qp, post_send, post_recv
// Test controls (found with dlsym on the same handle):
//   tovra_fake_verbs_post_async_event(type, qp_context): queues an async event on every open device
//   tovra_fake_verbs_set_fail(name, on): switches a fault at run time
//   tovra_fake_verbs_fail_qp(qp_num): moves a queue pair to the error state
//   tovra_fake_verbs_live_mrs(): memory regions registered and not yet deregistered
//   tovra_fake_verbs_live_resources(): completion channels, queues and queue pairs not destroyed
//   tovra_fake_verbs_sent_messages(), tovra_fake_verbs_sent_bytes(): what moved between pairs
//   tovra_fake_verbs_sent_message(index, &bytes, &sge_count, &solicited): one of the last sends
//   tovra_fake_verbs_unacked_cq_events(): channel events got and not yet acknowledged

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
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
std::atomic<bool> g_fail_post_send{false}, g_fail_post_recv{false};
std::atomic<uint32_t> g_next_key{100};
ibv_qp g_event_qp;

std::atomic<bool>* FaultNamed(const std::string& name) {
    if (name == "fork_init") return &g_fail_fork_init;
    if (name == "alloc_pd") return &g_fail_alloc_pd;
    if (name == "reg_mr") return &g_fail_reg_mr;
    if (name == "query_device") return &g_fail_query_device;
    if (name == "create_cq") return &g_fail_create_cq;
    if (name == "create_qp") return &g_fail_create_qp;
    if (name == "post_send") return &g_fail_post_send;
    if (name == "post_recv") return &g_fail_post_recv;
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


// ---- queue pairs connected in memory ----
// One mutex guards every queue pair, completion queue and memory region record: data moves
// between two queue pairs of this process under it, which keeps the emulation simple and ordered.
std::mutex g_wire_mutex;

struct FakeChannel {
    ibv_comp_channel channel;
    int write_fd;
};

struct FakeCq {
    ibv_cq cq;
    std::deque<ibv_wc> entries;
    bool is_armed = false;
    bool is_solicited_only = false;
};

struct PostedRecv {
    uint64_t wr_id;
    uint64_t addr;
    uint32_t length;
    uint32_t lkey;
};

struct FakeQp {
    ibv_qp qp;
    std::deque<PostedRecv> recvs;
    uint32_t dest_qp_num = 0;
    uint32_t max_send_sge = 0;
    uint32_t max_recv_wr = 0;
    bool signals_all = false;
};

std::map<uint32_t, FakeQp*> g_qps;
// Registered regions by local key: a send may only gather, and a receive only scatter, inside
// memory registered under the key it names.
std::map<uint32_t, std::pair<uint64_t, uint64_t>> g_mrs_by_key;
std::atomic<int> g_unacked_cq_events{0};
std::atomic<uint64_t> g_sent_messages{0}, g_sent_bytes{0};

// The last delivered sends, by their number in delivery order, for tests of send sizes and flags.
struct SentRecord {
    uint32_t bytes;
    int sge_count;
    bool is_solicited;
};
const size_t SENT_LOG_SIZE = 1024;
SentRecord g_sent_log[SENT_LOG_SIZE];

FakeCq* CqOf(ibv_cq* cq) { return reinterpret_cast<FakeCq*>(cq); }
FakeQp* QpOf(ibv_qp* qp) { return reinterpret_cast<FakeQp*>(qp); }

bool CoveredLocked(uint32_t lkey, uint64_t addr, uint64_t length) {
    auto it = g_mrs_by_key.find(lkey);
    if (it == g_mrs_by_key.end()) return false;
    return addr >= it->second.first && addr + length <= it->second.first + it->second.second;
}

// Queues a completion; an armed queue raises one event on its channel for a completion that
// qualifies (any, or only solicited receives and errors when armed for solicited ones).
void PushCompletionLocked(ibv_cq* cq, const ibv_wc& wc, bool is_solicited) {
    FakeCq* c = CqOf(cq);
    c->entries.push_back(wc);
    if (!c->is_armed || cq->channel == nullptr) return;
    if (c->is_solicited_only && !is_solicited && wc.status == IBV_WC_SUCCESS) return;
    c->is_armed = false;
    FakeChannel* channel = reinterpret_cast<FakeChannel*>(cq->channel);
    ssize_t n = write(channel->write_fd, &cq, sizeof(cq));
    (void)n;
}

ibv_wc CompletionOf(uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode, uint32_t qp_num) {
    ibv_wc wc;
    memset(&wc, 0, sizeof(wc));
    wc.wr_id = wr_id;
    wc.status = status;
    wc.opcode = opcode;
    wc.qp_num = qp_num;
    return wc;
}

// Moves a queue pair to the error state: its posted receives complete with flush errors.
void FlushLocked(FakeQp* q) {
    q->qp.state = IBV_QPS_ERR;
    while (!q->recvs.empty()) {
        PushCompletionLocked(q->qp.recv_cq,
                             CompletionOf(q->recvs.front().wr_id, IBV_WC_WR_FLUSH_ERR,
                                          IBV_WC_RECV, q->qp.qp_num),
                             true);
        q->recvs.pop_front();
    }
}

// One send of a reliable connection: copied into the peer's oldest posted receive, or failed the
// way a device fails it (both queue pairs go to the error state).
void SendOneLocked(FakeQp* q, const ibv_send_wr& wr) {
    const uint32_t qp_num = q->qp.qp_num;
    const bool is_signaled = q->signals_all || (wr.send_flags & IBV_SEND_SIGNALED) != 0;
    auto fail_send = [&](ibv_wc_status status) {
        PushCompletionLocked(q->qp.send_cq, CompletionOf(wr.wr_id, status, IBV_WC_SEND, qp_num),
                             true);
        FlushLocked(q);
    };
    if (q->qp.state == IBV_QPS_ERR) {
        PushCompletionLocked(q->qp.send_cq,
                             CompletionOf(wr.wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_SEND, qp_num), true);
        return;
    }
    uint64_t total = 0;
    for (int i = 0; i < wr.num_sge; ++i) {
        if (!CoveredLocked(wr.sg_list[i].lkey, wr.sg_list[i].addr, wr.sg_list[i].length)) {
            fail_send(IBV_WC_LOC_PROT_ERR);
            return;
        }
        total += wr.sg_list[i].length;
    }
    auto peer_it = g_qps.find(q->dest_qp_num);
    FakeQp* peer = peer_it == g_qps.end() ? nullptr : peer_it->second;
    if (peer == nullptr || (peer->qp.state != IBV_QPS_RTR && peer->qp.state != IBV_QPS_RTS)) {
        fail_send(IBV_WC_RETRY_EXC_ERR);
        return;
    }
    if (peer->recvs.empty()) {
        // No receive posted and no receiver-not-ready retries configured.
        fail_send(IBV_WC_RNR_RETRY_EXC_ERR);
        return;
    }
    PostedRecv recv = peer->recvs.front();
    peer->recvs.pop_front();
    if (total > recv.length) {
        PushCompletionLocked(peer->qp.recv_cq,
                             CompletionOf(recv.wr_id, IBV_WC_LOC_LEN_ERR, IBV_WC_RECV,
                                          peer->qp.qp_num),
                             true);
        FlushLocked(peer);
        fail_send(IBV_WC_REM_INV_REQ_ERR);
        return;
    }
    char* to = reinterpret_cast<char*>(recv.addr);
    for (int i = 0; i < wr.num_sge; ++i) {
        memcpy(to, reinterpret_cast<const void*>(wr.sg_list[i].addr), wr.sg_list[i].length);
        to += wr.sg_list[i].length;
    }
    ibv_wc received = CompletionOf(recv.wr_id, IBV_WC_SUCCESS, IBV_WC_RECV, peer->qp.qp_num);
    received.byte_len = static_cast<uint32_t>(total);
    received.src_qp = qp_num;
    if (wr.opcode == IBV_WR_SEND_WITH_IMM) {
        received.wc_flags = IBV_WC_WITH_IMM;
        received.imm_data = wr.imm_data;
    }
    PushCompletionLocked(peer->qp.recv_cq, received, (wr.send_flags & IBV_SEND_SOLICITED) != 0);
    g_sent_log[g_sent_messages % SENT_LOG_SIZE] = {static_cast<uint32_t>(total), wr.num_sge,
                                                   (wr.send_flags & IBV_SEND_SOLICITED) != 0};
    ++g_sent_messages;
    g_sent_bytes += total;
    if (is_signaled) {
        ibv_wc sent = CompletionOf(wr.wr_id, IBV_WC_SUCCESS, IBV_WC_SEND, qp_num);
        sent.byte_len = static_cast<uint32_t>(total);
        PushCompletionLocked(q->qp.send_cq, sent, false);
    }
}

int FakePostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
    std::lock_guard<std::mutex> guard(g_wire_mutex);
    FakeQp* q = QpOf(qp);
    for (; wr != nullptr; wr = wr->next) {
        if (g_fail_post_send || (qp->state != IBV_QPS_RTS && qp->state != IBV_QPS_ERR) ||
            static_cast<uint32_t>(wr->num_sge) > q->max_send_sge ||
            (wr->opcode != IBV_WR_SEND && wr->opcode != IBV_WR_SEND_WITH_IMM)) {
            *bad_wr = wr;
            return g_fail_post_send ? ENOMEM : EINVAL;
        }
        SendOneLocked(q, *wr);
    }
    return 0;
}

int FakePostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
    std::lock_guard<std::mutex> guard(g_wire_mutex);
    FakeQp* q = QpOf(qp);
    for (; wr != nullptr; wr = wr->next) {
        if (g_fail_post_recv || qp->state == IBV_QPS_RESET || wr->num_sge != 1 ||
            q->recvs.size() >= q->max_recv_wr ||
            !CoveredLocked(wr->sg_list[0].lkey, wr->sg_list[0].addr, wr->sg_list[0].length)) {
            *bad_wr = wr;
            return g_fail_post_recv ? ENOMEM : EINVAL;
        }
        q->recvs.push_back({wr->wr_id, wr->sg_list[0].addr, wr->sg_list[0].length,
                            wr->sg_list[0].lkey});
        if (qp->state == IBV_QPS_ERR) FlushLocked(q);
    }
    return 0;
}

int FakePollCq(ibv_cq* cq, int num_entries, ibv_wc* wc) {
    std::lock_guard<std::mutex> guard(g_wire_mutex);
    FakeCq* c = CqOf(cq);
    int n = 0;
    while (n < num_entries && !c->entries.empty()) {
        wc[n++] = c->entries.front();
        c->entries.pop_front();
    }
    return n;
}

int FakeReqNotifyCq(ibv_cq* cq, int solicited_only) {
    std::lock_guard<std::mutex> guard(g_wire_mutex);
    FakeCq* c = CqOf(cq);
    c->is_armed = true;
    c->is_solicited_only = solicited_only != 0;
    return 0;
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
    c->context.ops.post_send = FakePostSend;
    c->context.ops.post_recv = FakePostRecv;
    c->context.ops.poll_cq = FakePollCq;
    c->context.ops.req_notify_cq = FakeReqNotifyCq;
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
    {
        std::lock_guard<std::mutex> guard(g_wire_mutex);
        g_mrs_by_key[mr->lkey] = {reinterpret_cast<uint64_t>(addr), length};
    }
    ++g_live_mrs;
    return mr;
}

int ibv_dereg_mr(ibv_mr* mr) {
    {
        std::lock_guard<std::mutex> guard(g_wire_mutex);
        g_mrs_by_key.erase(mr->lkey);
    }
    delete mr;
    --g_live_mrs;
    return 0;
}

ibv_comp_channel* ibv_create_comp_channel(ibv_context* context) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    // A full pipe already says "readable": an event that finds it full may be dropped.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    FakeChannel* c = new FakeChannel();
    c->channel.context = context;
    c->channel.fd = fds[0];
    c->write_fd = fds[1];
    ++g_live_resources;
    return &c->channel;
}

int ibv_destroy_comp_channel(ibv_comp_channel* channel) {
    FakeChannel* c = reinterpret_cast<FakeChannel*>(channel);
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
    FakeCq* c = new FakeCq();
    c->cq.context = context;
    c->cq.channel = channel;
    c->cq.cq_context = cq_context;
    c->cq.cqe = cqe;
    ++g_live_resources;
    return &c->cq;
}

int ibv_destroy_cq(ibv_cq* cq) {
    {
        std::lock_guard<std::mutex> guard(g_wire_mutex);
        FakeCq* c = CqOf(cq);
        delete c;
    }
    --g_live_resources;
    return 0;
}

ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
    if (g_fail_create_qp || attr->qp_type != IBV_QPT_RC || attr->send_cq == nullptr ||
        attr->recv_cq == nullptr) {
        errno = g_fail_create_qp ? ENOMEM : EINVAL;
        return nullptr;
    }
    FakeQp* q = new FakeQp();
    ibv_qp* qp = &q->qp;
    qp->context = pd->context;
    qp->pd = pd;
    qp->qp_context = attr->qp_context;
    qp->send_cq = attr->send_cq;
    qp->recv_cq = attr->recv_cq;
    qp->qp_type = attr->qp_type;
    qp->state = IBV_QPS_RESET;
    qp->qp_num = g_next_qp_num++;
    q->max_send_sge = attr->cap.max_send_sge;
    q->max_recv_wr = attr->cap.max_recv_wr;
    q->signals_all = attr->sq_sig_all != 0;
    {
        std::lock_guard<std::mutex> guard(g_wire_mutex);
        g_qps[qp->qp_num] = q;
    }
    ++g_live_resources;
    return qp;
}

int ibv_modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
    std::lock_guard<std::mutex> guard(g_wire_mutex);
    FakeQp* q = QpOf(qp);
    if (mask & IBV_QP_DEST_QPN) q->dest_qp_num = attr->dest_qp_num;
    if (mask & IBV_QP_STATE) {
        qp->state = attr->qp_state;
        if (attr->qp_state == IBV_QPS_RESET) {
            // A reset queue pair forgets its receives and its peer, as the device does.
            q->recvs.clear();
            q->dest_qp_num = 0;
        } else if (attr->qp_state == IBV_QPS_ERR) {
            FlushLocked(q);
        }
    }
    return 0;
}

int ibv_query_qp(ibv_qp* qp, ibv_qp_attr* attr, int, ibv_qp_init_attr*) {
    memset(attr, 0, sizeof(*attr));
    std::lock_guard<std::mutex> guard(g_wire_mutex);
    attr->qp_state = qp->state;
    return 0;
}

int ibv_destroy_qp(ibv_qp* qp) {
    {
        std::lock_guard<std::mutex> guard(g_wire_mutex);
        g_qps.erase(qp->qp_num);
        delete QpOf(qp);
    }
    --g_live_resources;
    return 0;
}

int ibv_get_cq_event(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) {
    ibv_cq* raised = nullptr;
    ssize_t n = read(channel->fd, &raised, sizeof(raised));
    if (n != static_cast<ssize_t>(sizeof(raised))) {
        if (n >= 0) errno = EAGAIN;
        return -1;
    }
    *cq = raised;
    *cq_context = raised->cq_context;
    ++g_unacked_cq_events;
    return 0;
}

void ibv_ack_cq_events(ibv_cq*, unsigned int count) { g_unacked_cq_events -= count; }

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

// Moves the queue pair numbered qp_num to the error state, as a device does on a broken link:
// posted receives and later sends complete with flush errors. -1 when there is no such pair.
int tovra_fake_verbs_fail_qp(uint32_t qp_num) {
    std::lock_guard<std::mutex> guard(g_wire_mutex);
    auto it = g_qps.find(qp_num);
    if (it == g_qps.end()) return -1;
    FlushLocked(it->second);
    return 0;
}

// Messages and payload bytes delivered between queue pairs since the library was loaded.
uint64_t tovra_fake_verbs_sent_messages() { return g_sent_messages.load(); }
uint64_t tovra_fake_verbs_sent_bytes() { return g_sent_bytes.load(); }
// Send number `index` (counted by tovra_fake_verbs_sent_messages): 0, or -1 when it is not among
// the last 1024.
int tovra_fake_verbs_sent_message(uint64_t index, uint32_t* bytes, int* sge_count, int* solicited) {
    std::lock_guard<std::mutex> guard(g_wire_mutex);
    if (index >= g_sent_messages || g_sent_messages - index > SENT_LOG_SIZE) return -1;
    const SentRecord& r = g_sent_log[index % SENT_LOG_SIZE];
    *bytes = r.bytes;
    *sge_count = r.sge_count;
    *solicited = r.is_solicited ? 1 : 0;
    return 0;
}

int tovra_fake_verbs_unacked_cq_events() { return g_unacked_cq_events.load(); }

}  // extern "C"
