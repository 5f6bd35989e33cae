#include "zelno-rpc/rtmp_client.h"

#include <errno.h>

#include <new>

#include "base/logging.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/policy/rtmp_protocol.h"

namespace zelno {
namespace rpc {

using policy::RtmpContext;

// ---------------------------------------------------------------- RtmpClientImpl

RtmpClientImpl::RtmpClientImpl() { get_rtmp_zvars()->client_count << 1; }

RtmpClientImpl::~RtmpClientImpl() {
    get_rtmp_zvars()->client_count << -1;
    VLOG(99) << "Destroying RtmpClientImpl=" << this;
}

int RtmpClientImpl::CommonInit(const RtmpClientOptions& options) {
    _connect_options = options;
    SocketMapOptions map_options;
    map_options.socket_creator = new RtmpSocketCreator(_connect_options);
    if (_socket_map.Init(map_options) != 0) {
        LOG(ERROR) << "Fail to init _socket_map";
        return -1;
    }
    return 0;
}

ChannelOptions RtmpClientImpl::MakeChannelOptions(const RtmpClientOptions& options) const {
    ChannelOptions channel_options;
    channel_options.connect_timeout_ms = options.connect_timeout_ms;
    channel_options.timeout_ms = options.timeout_ms;
    channel_options.protocol = PROTOCOL_RTMP;
    return channel_options;
}

int RtmpClientImpl::Init(base::EndPoint server_addr_and_port, const RtmpClientOptions& options) {
    if (CommonInit(options) != 0) {
        return -1;
    }
    const ChannelOptions channel_options = MakeChannelOptions(options);
    return _chan.Init(server_addr_and_port, &channel_options);
}

int RtmpClientImpl::Init(const char* server_addr_and_port, const RtmpClientOptions& options) {
    if (CommonInit(options) != 0) {
        return -1;
    }
    const ChannelOptions channel_options = MakeChannelOptions(options);
    return _chan.Init(server_addr_and_port, &channel_options);
}

int RtmpClientImpl::Init(const char* server_addr, int port, const RtmpClientOptions& options) {
    if (CommonInit(options) != 0) {
        return -1;
    }
    const ChannelOptions channel_options = MakeChannelOptions(options);
    return _chan.Init(server_addr, port, &channel_options);
}

int RtmpClientImpl::Init(const char* naming_service_url, const char* load_balancer_name,
                         const RtmpClientOptions& options) {
    if (CommonInit(options) != 0) {
        return -1;
    }
    const ChannelOptions channel_options = MakeChannelOptions(options);
    return _chan.Init(naming_service_url, load_balancer_name, &channel_options);
}

namespace {

// The options complete for an RTMP socket: its connect step and its client-side context, which
// refers to (does not copy) connect_options.
int CreateRtmpSocket(SocketOptions options, const RtmpClientOptions* connect_options,
                     SocketId* id) {
    options.app_connect = new RtmpConnect;
    options.initial_parsing_context = new RtmpContext(connect_options, nullptr);
    return get_or_new_client_side_messenger()->Create(options, id);
}

}  // namespace

int RtmpClientImpl::CreateSocket(const base::EndPoint& remote_side, SocketId* id) {
    SocketOptions options;
    options.remote_side = remote_side;
    return CreateRtmpSocket(options, &_connect_options, id);
}

// ---------------------------------------------------------------- RtmpClient

template <typename... Args>
int RtmpClient::InitImpl(Args... args) {
    RtmpClientImpl* raw = new (std::nothrow) RtmpClientImpl;
    if (raw == nullptr) {
        LOG(FATAL) << "Fail to new RtmpClientImpl";
        return -1;
    }
    boost::intrusive_ptr<RtmpClientImpl> impl(raw);
    if (impl->Init(args...) != 0) {
        return -1;
    }
    _impl.swap(impl);
    return 0;
}

int RtmpClient::Init(base::EndPoint server_addr_and_port, const RtmpClientOptions& options) {
    return InitImpl<base::EndPoint, const RtmpClientOptions&>(server_addr_and_port, options);
}

int RtmpClient::Init(const char* server_addr_and_port, const RtmpClientOptions& options) {
    return InitImpl<const char*, const RtmpClientOptions&>(server_addr_and_port, options);
}

int RtmpClient::Init(const char* server_addr, int port, const RtmpClientOptions& options) {
    return InitImpl<const char*, int, const RtmpClientOptions&>(server_addr, port, options);
}

int RtmpClient::Init(const char* naming_service_url, const char* load_balancer_name,
                     const RtmpClientOptions& options) {
    return InitImpl<const char*, const char*, const RtmpClientOptions&>(
        naming_service_url, load_balancer_name, options);
}

const RtmpClientOptions& RtmpClient::options() const {
    if (_impl != nullptr) {
        return _impl->options();
    }
    static const RtmpClientOptions* const defaults = new RtmpClientOptions;
    return *defaults;
}

// ---------------------------------------------------------------- the connection hooks

int RtmpSocketCreator::CreateSocket(const SocketOptions& opt, SocketId* id) {
    return CreateRtmpSocket(opt, &_connect_options, id);
}

void RtmpConnect::StartConnect(const Socket* s, void (*done)(int err, void* data), void* data) {
    VLOG(99) << "Establish rtmp-level connection on " << *s;
    RtmpContext* ctx = dynamic_cast<RtmpContext*>(s->parsing_context());
    if (ctx == nullptr) {
        LOG(FATAL) << "RtmpContext of " << *s << " is NULL";
        return done(EINVAL, data);
    }
    const RtmpClientOptions* options = ctx->client_options();
    if (options != nullptr && options->simplified_rtmp) {
        ctx->set_simplified_rtmp(true);
        if (ctx->SendConnectRequest(s->remote_side(), s->fd(), true) != 0) {
            LOG(ERROR) << s->remote_side() << ": Fail to send simple connect";
            return done(EINVAL, data);
        }
        ctx->SetState(s->remote_side(), RtmpContext::STATE_RECEIVED_S2);
        ctx->set_create_stream_with_play_or_publish(true);
        // Queued messages follow the connect request without waiting for the reply.
        return done(0, data);
    }
    ctx->SetConnectCallback(done, data);
    bool is_simple_handshake = false;
    if (policy::SendC0C1(s->fd(), &is_simple_handshake) != 0) {
        LOG(ERROR) << s->remote_side() << ": Fail to send C0 C1";
        ctx->SetConnectCallback(nullptr, nullptr);
        return done(EINVAL, data);
    }
    if (is_simple_handshake) {
        ctx->set_only_check_simple_s0s1(true);
    }
}

void RtmpConnect::StopConnect(Socket* s) {
    RtmpContext* ctx = dynamic_cast<RtmpContext*>(s->parsing_context());
    if (ctx == nullptr) {
        LOG(FATAL) << "RtmpContext of " << *s << " is NULL";
    } else {
        ctx->OnConnected(EFAILEDSOCKET);
    }
    delete this;
}

}  // namespace rpc
}  // namespace zelno
