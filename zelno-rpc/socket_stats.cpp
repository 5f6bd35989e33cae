// Statistics of sockets (per endpoint, in the SharedPart of a main socket), the process-wide
// metrics of the socket layer and the text descriptions of a socket.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <sstream>
#include <typeinfo>

#include <openssl/ssl.h>

#include "base/class_name.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/strings/string_appendf.h"
#include "zelno-rpc/describable.h"
#include "zelno-rpc/details/socket_shared_part.h"
#include "zelno-rpc/details/socket_vars.h"
#include "zelno-rpc/details/ssl_helper.h"
#include "zelno-rpc/rdma/rdma_endpoint.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

namespace {

std::atomic<SocketVarsCollector*> g_socket_vars(nullptr);
pthread_once_t s_create_vars_once = PTHREAD_ONCE_INIT;

void CreateVars() { g_socket_vars.store(new SocketVarsCollector, std::memory_order_release); }

}  // namespace

SocketVarsCollector::SocketVarsCollector()
    : nsocket("rpc_socket_count"),
      channel_conn("rpc_channel_connection_count"),
      neventthread_second("rpc_event_thread_second", &neventthread),
      nhealthcheck("rpc_health_check_count"),
      nkeepwrite_second("rpc_keepwrite_second", &nkeepwrite),
      nwaitepollout("rpc_waitepollout_count"),
      nwaitepollout_second("rpc_waitepollout_second", &nwaitepollout) {}

SocketVarsCollector* GetSocketVars() {
    if (pthread_once(&s_create_vars_once, CreateVars) != 0) {
        LOG(FATAL) << "Check failed: 0 == pthread_once(&s_create_vars_once, CreateVars). ";
    }
    return g_socket_vars.load(std::memory_order_acquire);
}

int64_t GetChannelConnectionCount() {
    SocketVarsCollector* const vars = g_socket_vars.load(std::memory_order_acquire);
    return vars != nullptr ? vars->channel_conn.get_value() : 0;
}

ExtendedSocketStat::ExtendedSocketStat()
    : SocketStat(), last_in_size(0), last_in_num_messages(0), last_out_size(0),
      last_out_num_messages(0) {}

// ------------------------------------------------------------------------------- counting

void Socket::AddInputBytes(size_t bytes) {
    GetOrNewSharedPart()->in_size.fetch_add(bytes, std::memory_order_relaxed);
}

void Socket::AddInputMessages(size_t count) {
    GetOrNewSharedPart()->in_num_messages.fetch_add(count, std::memory_order_relaxed);
}

void Socket::AddOutputBytes(size_t bytes) {
    GetOrNewSharedPart()->out_size.fetch_add(bytes, std::memory_order_relaxed);
    _last_writetime_us.store(base::cpuwide_time_us(), std::memory_order_relaxed);
    CancelUnwrittenBytes(bytes);
}

void Socket::AddOutputMessages(size_t count) {
    GetOrNewSharedPart()->out_num_messages.fetch_add(count, std::memory_order_relaxed);
}

void Socket::AddUnwrittenBytes(size_t bytes) {
    const int64_t size = static_cast<int64_t>(bytes);
    const int64_t before = _unwritten_bytes.fetch_add(size, std::memory_order_relaxed);
    if (before + size >= FLAGS_socket_max_unwritten_bytes) {
        _overcrowded.store(true, std::memory_order_relaxed);
    }
}

void Socket::CancelUnwrittenBytes(size_t bytes) {
    const int64_t before =
        _unwritten_bytes.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    if (before - static_cast<int64_t>(bytes) < FLAGS_socket_max_unwritten_bytes) {
        _overcrowded.store(false, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------- per-second figures

void Socket::SharedPart::UpdateStatsEverySecond(int64_t now_ms) {
    if (extended_stat == nullptr) {
        extended_stat = new (std::nothrow) ExtendedSocketStat;
        if (extended_stat == nullptr) {
            return;
        }
    }
    ExtendedSocketStat* const stat = extended_stat;
    const size_t cur_in_size = in_size.load(std::memory_order_relaxed);
    const size_t cur_in_num_messages = in_num_messages.load(std::memory_order_relaxed);
    const size_t cur_out_size = out_size.load(std::memory_order_relaxed);
    const size_t cur_out_num_messages = out_num_messages.load(std::memory_order_relaxed);
    stat->in_size_s = static_cast<uint32_t>(cur_in_size - stat->last_in_size);
    stat->in_num_messages_s = static_cast<uint32_t>(cur_in_num_messages - stat->last_in_num_messages);
    stat->out_size_s = static_cast<uint32_t>(cur_out_size - stat->last_out_size);
    stat->out_num_messages_s =
        static_cast<uint32_t>(cur_out_num_messages - stat->last_out_num_messages);
    stat->last_in_size = cur_in_size;
    stat->last_in_num_messages = cur_in_num_messages;
    stat->last_out_size = cur_out_size;
    stat->last_out_num_messages = cur_out_num_messages;

    ExtendedSocketStat::Sampled popped;
    if (stat->in_size_s != 0 || stat->in_num_messages_s != 0 || stat->out_size_s != 0 ||
        stat->out_num_messages_s != 0) {
        stat->in_size_m += stat->in_size_s;
        stat->in_num_messages_m += stat->in_num_messages_s;
        stat->out_size_m += stat->out_size_s;
        stat->out_num_messages_m += stat->out_num_messages_s;
        const ExtendedSocketStat::Sampled sample = {stat->in_size_s, stat->in_num_messages_s,
                                                    stat->out_size_s, stat->out_num_messages_s};
        if (stat->_minute_counter.Add(now_ms, sample, &popped)) {
            stat->in_size_m -= popped.in_size_s;
            stat->in_num_messages_m -= popped.in_num_messages_s;
            stat->out_size_m -= popped.out_size_s;
            stat->out_num_messages_m -= popped.out_num_messages_s;
        }
    }
    while (stat->_minute_counter.TryPop(now_ms, &popped)) {
        stat->in_size_m -= popped.in_size_s;
        stat->in_num_messages_m -= popped.in_num_messages_s;
        stat->out_size_m -= popped.out_size_s;
        stat->out_num_messages_m -= popped.out_num_messages_s;
    }
}

void Socket::UpdateStatsEverySecond(int64_t now_ms) {
    SharedPart* const shared_part = GetSharedPart();
    if (shared_part != nullptr) {
        shared_part->UpdateStatsEverySecond(now_ms);
    }
}

void Socket::GetStat(SocketStat* stat) const {
    SharedPart* const shared_part = GetSharedPart();
    if (shared_part != nullptr && shared_part->extended_stat != nullptr) {
        *stat = *shared_part->extended_stat;
    } else {
        *stat = SocketStat();
    }
}

// ----------------------------------------------------------------------------- descriptions

std::string Socket::description() const {
    std::string result;
    const int saved_fd = fd();
    if (saved_fd >= 0) {
        base::string_appendf(&result, "fd=%d ", saved_fd);
    }
    base::string_appendf(&result, "SocketId=%lu@%s", static_cast<unsigned long>(_this_id),
                         base::endpoint2str(_remote_side).c_str());
    const int local_port = _local_side.port;
    if (local_port > 0 && local_port != base::EXTENDED_ENDPOINT_PORT) {
        base::string_appendf(&result, "@%d", local_port);
    }
    return result;
}

std::ostream& operator<<(std::ostream& os, const Socket& socket) {
    return os << socket.description();
}

namespace {

void DescribeSharedPart(std::ostream& os, Socket::SharedPart* shared_part) {
    os << "\nshared_part={\n  ref_count=" << shared_part->ref_count() << "\n  socket_pool=";
    SocketPool* const pool = shared_part->socket_pool.load(std::memory_order_consume);
    if (pool != nullptr) {
        std::vector<SocketId> free_ids;
        pool->ListSockets(&free_ids, 0);
        os << '[';
        for (size_t i = 0; i < free_ids.size(); ++i) {
            os << (i ? " " : "") << free_ids[i];
        }
        os << "]\n  numfree=" << pool->numfree() << "\n  numinflight=" << pool->numinflight();
    } else {
        os << "null";
    }
    os << "\n  creator_socket=" << shared_part->creator_socket_id
       << "\n  in_size=" << shared_part->in_size.load(std::memory_order_relaxed)
       << "\n  in_num_messages=" << shared_part->in_num_messages.load(std::memory_order_relaxed)
       << "\n  out_size=" << shared_part->out_size.load(std::memory_order_relaxed)
       << "\n  out_num_messages=" << shared_part->out_num_messages.load(std::memory_order_relaxed)
       << "\n}";
}

void DescribeParsingContext(std::ostream& os, Destroyable* context) {
    const Describable* describable = dynamic_cast<const Describable*>(context);
    if (describable != nullptr) {
        std::ostringstream text;
        describable->Describe(text, DescribeOptions());
        std::string indented = text.str();
        for (size_t pos = indented.find('\n'); pos != std::string::npos;
             pos = indented.find('\n', pos + 3)) {
            indented.insert(pos + 1, "  ");
        }
        os << indented;
    } else if (context != nullptr) {
        os << '(' << base::demangle(typeid(*context).name()) << "*)" << context;
    } else {
        os << "(null)";
    }
}

void DescribeTcpInfo(std::ostream& os, int fd) {
    tcp_info ti;
    socklen_t len = sizeof(ti);
    if (fd < 0 || fd == Socket::STREAM_FAKE_FD ||
        getsockopt(fd, SOL_TCP, TCP_INFO, &ti, &len) != 0) {
        return;
    }
    os << "\ntcpi_state=" << static_cast<uint32_t>(ti.tcpi_state)
       << "\ntcpi_ca_state=" << static_cast<uint32_t>(ti.tcpi_ca_state)
       << "\ntcpi_retransmits=" << static_cast<uint32_t>(ti.tcpi_retransmits)
       << "\ntcpi_probes=" << static_cast<uint32_t>(ti.tcpi_probes)
       << "\ntcpi_backoff=" << static_cast<uint32_t>(ti.tcpi_backoff)
       << "\ntcpi_options=" << static_cast<uint32_t>(ti.tcpi_options)
       << "\ntcpi_snd_wscale=" << static_cast<uint32_t>(ti.tcpi_snd_wscale)
       << "\ntcpi_rcv_wscale=" << static_cast<uint32_t>(ti.tcpi_rcv_wscale)
       << "\ntcpi_rto=" << ti.tcpi_rto << "\ntcpi_ato=" << ti.tcpi_ato
       << "\ntcpi_snd_mss=" << ti.tcpi_snd_mss << "\ntcpi_rcv_mss=" << ti.tcpi_rcv_mss
       << "\ntcpi_unacked=" << ti.tcpi_unacked << "\ntcpi_sacked=" << ti.tcpi_sacked
       << "\ntcpi_lost=" << ti.tcpi_lost << "\ntcpi_retrans=" << ti.tcpi_retrans
       << "\ntcpi_fackets=" << ti.tcpi_fackets
       << "\ntcpi_last_data_sent=" << ti.tcpi_last_data_sent
       << "\ntcpi_last_ack_sent=" << ti.tcpi_last_ack_sent
       << "\ntcpi_last_data_recv=" << ti.tcpi_last_data_recv
       << "\ntcpi_last_ack_recv=" << ti.tcpi_last_ack_recv << "\ntcpi_pmtu=" << ti.tcpi_pmtu
       << "\ntcpi_rcv_ssthresh=" << ti.tcpi_rcv_ssthresh << "\ntcpi_rtt=" << ti.tcpi_rtt
       << "\ntcpi_rttvar=" << ti.tcpi_rttvar << "\ntcpi_snd_ssthresh=" << ti.tcpi_snd_ssthresh
       << "\ntcpi_snd_cwnd=" << ti.tcpi_snd_cwnd << "\ntcpi_advmss=" << ti.tcpi_advmss
       << "\ntcpi_reordering=" << ti.tcpi_reordering;
}

void DescribeSocketOption(std::ostream& os, int fd, int level, int name, const char* label) {
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, level, name, &value, &len) == 0) {
        os << '\n' << label << '=' << value;
    }
}

}  // namespace

void Socket::DebugSocket(std::ostream& os, SocketId id) {
    SocketUniquePtr ptr;
    const int rc = Socket::AddressFailedAsWell(id, &ptr);
    if (rc < 0) {
        os << "SocketId=" << id << " is invalid or recycled";
        return;
    }
    if (rc > 0) {
        os << "# This is a broken Socket\n";
    }
    const uint64_t vref = ptr->_versioned_ref.load(std::memory_order_relaxed);
    size_t npipelined = 0;
    pthread_mutex_lock(&ptr->_pipeline_mutex);
    if (ptr->_pipeline_q != nullptr) {
        npipelined = ptr->_pipeline_q->size();
    }
    pthread_mutex_unlock(&ptr->_pipeline_mutex);
    size_t id_wait_list_sizes[4];
    size_t nsizes = 0;
    pthread_mutex_lock(&ptr->_id_wait_list_mutex);
    nsizes = ::zthread::get_sizes(&ptr->_id_wait_list, id_wait_list_sizes, 4);
    pthread_mutex_unlock(&ptr->_id_wait_list_mutex);

    os << "version=" << static_cast<uint32_t>(vref >> 32);
    SharedPart* const shared_part = ptr->GetSharedPart();
    if (shared_part != nullptr) {
        DescribeSharedPart(os, shared_part);
    }
    const int fd = ptr->fd();
    const int64_t cpuwide_now = base::cpuwide_time_us();
    os << "\nnref=" << static_cast<int32_t>(vref & 0xFFFFFFFFul) - 1
       << "\nnevent=" << ptr->_nevent.load(std::memory_order_relaxed) << "\nfd=" << fd
       << "\ntos=" << ptr->_tos
       << "\nreset_fd_to_now=" << base::gettimeofday_us() - ptr->_reset_fd_real_us << "us"
       << "\nremote_side=" << ptr->_remote_side << "\nlocal_side=" << ptr->_local_side
       << "\non_et_events=" << reinterpret_cast<void*>(ptr->_on_edge_triggered_events)
       << "\nuser=";
    SocketUser* const user = ptr->_user;
    if (user != nullptr) {
        os << '(' << base::demangle(typeid(*user).name()) << "*)";
    }
    os << user << "\nthis_id=" << ptr->_this_id << "\npreferred_index=" << ptr->_preferred_index;
    InputMessenger* const messenger = dynamic_cast<InputMessenger*>(user);
    if (messenger != nullptr) {
        os << " (" << messenger->NameOfProtocol(ptr->_preferred_index) << ')';
    }
    os << "\nhc_count=" << ptr->_hc_count << "\navg_input_msg_size=" << ptr->_avg_msg_size
       << "\nread_buf=" << ptr->_read_buf.size()
       << "\nlast_read_to_now="
       << cpuwide_now - ptr->_last_readtime_us.load(std::memory_order_relaxed) << "us"
       << "\nlast_write_to_now="
       << cpuwide_now - ptr->_last_writetime_us.load(std::memory_order_relaxed) << "us"
       << "\novercrowded=" << ptr->is_overcrowded() << "\nid_wait_list={";
    for (size_t i = 0; i < nsizes; ++i) {
        os << (i ? " " : "") << id_wait_list_sizes[i];
    }
    os << "}\nparsing_context=";
    DescribeParsingContext(os, ptr->parsing_context());
    os << "\npipeline_q=" << npipelined << "\nhc_interval_s=" << ptr->_health_check_interval_s
       << "\nninprocess=" << ptr->_ninprocess.load(std::memory_order_relaxed)
       << "\nauth_flag_error=" << ptr->_auth_flag_error.load(std::memory_order_relaxed)
       << "\nauth_id=" << ptr->_auth_id.value << "\nauth_context=" << ptr->_auth_context
       << "\nssl_state=" << SSLStateToString(ptr->ssl_state())
       << "\nssl_ctx=" << ptr->_options.ssl_ctx << "\nssl_session=" << ptr->_ssl_session
       << "\nlogoff_flag=" << ptr->IsLogOff()
       << "\nrecycle_flag=" << ptr->_recycle_flag.load(std::memory_order_relaxed)
       << "\ncid=" << ptr->_correlation_id
       << "\nwrite_head=" << ptr->_write_head.load(std::memory_order_relaxed)
       << "\nagent_socket_id=";
    const SocketId agent_id = ptr->_agent_socket_id.load(std::memory_order_relaxed);
    if (agent_id != INVALID_SOCKET_ID) {
        os << agent_id;
    } else {
        os << "(none)";
    }
    if (ptr->ssl_state() == SSL_CONNECTED && ptr->_ssl_session != nullptr) {
        os << "\n\n";
        PrintSSLSession(os, ptr->_ssl_session);
    }
    if (ptr->_rdma_ep != nullptr && ptr->_rdma_state == RDMA_ON) {
        ptr->_rdma_ep->DebugInfo(os);
    }
    DescribeTcpInfo(os, fd);
    if (fd >= 0 && fd != STREAM_FAKE_FD) {
        DescribeSocketOption(os, fd, SOL_SOCKET, SO_KEEPALIVE, "keepalive");
        DescribeSocketOption(os, fd, SOL_TCP, TCP_KEEPIDLE, "tcp_keepalive_time");
        DescribeSocketOption(os, fd, SOL_TCP, TCP_KEEPINTVL, "tcp_keepalive_intvl");
        DescribeSocketOption(os, fd, SOL_TCP, TCP_KEEPCNT, "tcp_keepalive_probes");
    }
}

}  // namespace rpc
}  // namespace zelno
