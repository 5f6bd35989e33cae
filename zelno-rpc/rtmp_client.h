// The client side's entry to RTMP: RtmpClient, the handle user code creates once per server (or
// per cluster behind a naming service) and hands to every client stream it opens, and the two
// hooks that make a framework socket an RTMP connection (RtmpSocketCreator, RtmpConnect).
//
// A client owns a Channel that picks the server of each stream's creation and a socket map of
// its own holding the RTMP connections, so streams of one client to one server share one
// connection while two clients never share one. Handles are values sharing one reference-counted
// implementation; the implementation does not change after Init, so copies may be used from any
// thread. A stream keeps the implementation it was created with alive.

#pragma once

#include <boost/intrusive_ptr.hpp>

#include "base/endpoint.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/rtmp.h"
#include "zelno-rpc/shared_object.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/socket_map.h"

namespace zelno {
namespace rpc {

// The state behind RtmpClient handles; counted in "rtmp_client_count". Set up once by Init and
// read-only afterwards. Destroying it closes the connections of its socket map.
class RtmpClientImpl : public SharedObject {
public:
    RtmpClientImpl();
    ~RtmpClientImpl() override;

    // 0, or -1 (logged) when the socket map or the channel cannot be set up.
    int Init(base::EndPoint server_addr_and_port, const RtmpClientOptions& options);
    int Init(const char* server_addr_and_port, const RtmpClientOptions& options);
    int Init(const char* server_addr, int port, const RtmpClientOptions& options);
    int Init(const char* naming_service_url, const char* load_balancer_name,
             const RtmpClientOptions& options);

    const RtmpClientOptions& options() const { return _connect_options; }
    SocketMap& socket_map() { return _socket_map; }
    Channel* channel() { return &_chan; }

    // A dedicated RTMP connection to remote_side that no map shares (streams that do not share
    // connections). Unconnected until its first write. 0 or -1.
    int CreateSocket(const base::EndPoint& remote_side, SocketId* id);

private:
    RtmpClientImpl(const RtmpClientImpl&) = delete;
    RtmpClientImpl& operator=(const RtmpClientImpl&) = delete;

    int CommonInit(const RtmpClientOptions& options);
    ChannelOptions MakeChannelOptions(const RtmpClientOptions& options) const;

    Channel _chan;
    RtmpClientOptions _connect_options;
    SocketMap _socket_map;
};

class RtmpClient {
public:
    RtmpClient() {}
    RtmpClient(const RtmpClient& other) : _impl(other._impl) {}
    RtmpClient& operator=(const RtmpClient& other) {
        _impl = other._impl;
        return *this;
    }
    ~RtmpClient() {}

    // 0, or -1 when the new implementation cannot be set up; the handle then keeps the one it
    // had. On success streams and copies holding the previous implementation keep using it.
    int Init(base::EndPoint server_addr_and_port, const RtmpClientOptions& options);
    int Init(const char* server_addr_and_port, const RtmpClientOptions& options);
    int Init(const char* server_addr, int port, const RtmpClientOptions& options);
    int Init(const char* naming_service_url, const char* load_balancer_name,
             const RtmpClientOptions& options);

    bool initialized() const { return _impl != nullptr; }
    // The implementation's options; the defaults for a handle without one.
    const RtmpClientOptions& options() const;
    void swap(RtmpClient& other) { _impl.swap(other._impl); }

    RtmpClientImpl* impl() const { return _impl.get(); }

private:
    template <typename... Args>
    int InitImpl(Args... args);

    boost::intrusive_ptr<RtmpClientImpl> _impl;
};

// Makes every new connection of a client's socket map an RTMP connection. Owned by the map.
class RtmpSocketCreator : public SocketCreator {
public:
    explicit RtmpSocketCreator(const RtmpClientOptions& connect_options)
        : _connect_options(connect_options) {}
    int CreateSocket(const SocketOptions& opt, SocketId* id) override;

private:
    // The connections' contexts refer to it: it lives as long as the map.
    RtmpClientOptions _connect_options;
};

// Runs the RTMP handshake and connect request between the TCP connect and the socket's first
// queued write. One per RTMP socket; deletes itself in StopConnect.
class RtmpConnect : public AppConnect {
public:
    void StartConnect(const Socket* s, void (*done)(int err, void* data), void* data) override;
    void StopConnect(Socket* s) override;
};

}  // namespace rpc
}  // namespace zelno
