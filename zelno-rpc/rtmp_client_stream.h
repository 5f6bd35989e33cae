// RtmpClientStream: one message stream an RTMP client opens on a server to play or to publish.
//
// The stream asks for itself with "createStream", carried as one asynchronous call over the
// client's channel with the stream as the call's stream creator: the channel picks the server,
// the call's timeout bounds TCP connect, handshake, connect and the reply together, and failed
// tries are retried by the call's retry policy. When the call ends the stream plays and/or
// publishes by its options. Media then goes out through the base's send operations and comes in
// through the base's callbacks; OnStop runs once when the stream ends (failed creation, broken
// connection, an error status, SignalError or Destroy).
//
// User code creates the stream with new (usually a subclass overriding the callbacks), holds it by
// boost::intrusive_ptr, calls Init once and Destroy once. Init, Destroy, SignalError and the
// command senders may be called from any thread.

#pragma once

#include <stdint.h>

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "zelno-rpc/controller.h"
#include "zelno-rpc/rtmp.h"
#include "zelno-rpc/rtmp_client.h"
#include "zelno-rpc/stream_creator.h"
#include "zthread/id.h"
#include "zthread/mutex.h"

namespace zelno {
namespace rpc {

class RtmpInfo;

namespace policy {
class OnServerStreamCreated;
}  // namespace policy

// An optional 32-bit request code.
class RtmpHashCode {
public:
    RtmpHashCode() : _has_hash_code(false), _hash_code(0) {}
    RtmpHashCode& operator=(uint32_t hash_code) {
        _has_hash_code = true;
        _hash_code = hash_code;
        return *this;
    }
    bool has_been_set() const { return _has_hash_code; }
    operator uint32_t() const { return _hash_code; }

private:
    bool _has_hash_code;
    uint32_t _hash_code;
};

struct RtmpClientStreamOptions {
    // False gives the stream a connection of its own instead of the client's shared one.
    bool share_connection = true;
    // Init returns only after the creation call ended (play or publish included).
    bool wait_until_play_or_publish_is_sent = false;
    int32_t create_stream_max_retry = 3;
    std::string play_name;
    std::string publish_name;
    RtmpPublishType publish_type = RTMP_PUBLISH_LIVE;
    // Request code of the creation call, for load balancers that hash.
    RtmpHashCode hash_code;
};

class RtmpClientStream : public RtmpStreamBase, public StreamCreator, public StreamUserData {
public:
    RtmpClientStream();

    // Starts the creation on the client; the outcome is reported through the callbacks. Call
    // once: a second call is logged and starts nothing. A client without implementation stops
    // the stream at once.
    void Init(const RtmpClient* client, const RtmpClientStreamOptions& options);

    // Ends the stream: cancels a creation under way, or closes and deletes the server-side
    // stream. OnStop runs once. Call once; drops the stream's reference to itself.
    void Destroy() override;
    // Ends the stream with an error; a no-op once it ended.
    void SignalError() override;

    // Commands on the created stream: 0, or -1 with errno (EPERM before creation).
    int Play2(const RtmpPlay2Options& opt);
    int Seek(double offset_ms);
    int Pause(bool pause_or_unpause, double offset_ms);

    const RtmpClientStreamOptions& options() const { return _options; }
    // The client's tcUrl, "/" and the publish name (else the play name); empty without client.
    std::string rtmp_url() const;

protected:
    ~RtmpClientStream() override;

private:
    friend class policy::RtmpChunkStream;
    friend class policy::OnServerStreamCreated;
    friend class OnClientStreamCreated;

    enum State {
        STATE_UNINITIALIZED = 0,
        STATE_CREATING = 1,
        STATE_CREATED = 2,
        STATE_ERROR = 3,
        STATE_DESTROYING = 4,
    };

    int Play(const RtmpPlayOptions& opt);
    int Publish(const base::StringPiece& name, RtmpPublishType type);
    // The server's onStatus for this stream.
    void OnStatus(const RtmpInfo& info);
    // Closes the server-side stream, leaves the connection and runs OnStop.
    void OnStopInternal();
    void OnFailedToCreateStream();
    // Gives back a connection this stream no longer uses: a shared one's map reference is
    // dropped, a dedicated one is failed or released.
    void ReleaseConnection(SocketUniquePtr* socket, bool fail_dedicated);
    // The failure callback of _onfail_id; adopts the reference the id holds on the stream.
    static int RunOnFailed(zthread_id_t id, void* data, int error_code);

    // ---- the creation call's hooks ----
    StreamUserData* OnCreatingStream(SocketUniquePtr* inout, Controller* cntl) override;
    void DestroyStreamCreator(Controller* cntl) override;
    void DestroyStreamUserData(SocketUniquePtr& sending_sock, Controller* cntl, int error_code,
                               bool end_of_rpc) override;

    boost::intrusive_ptr<RtmpClientImpl> _client_impl;
    boost::intrusive_ptr<RtmpClientStream> _self_ref;
    zthread_id_t _onfail_id;
    CallId _create_stream_rpc_id;
    bool _from_socketmap;
    bool _created_stream_with_play_or_publish;
    State _state;
    ::zthread::Mutex _state_mutex;  // guards _state, _create_stream_rpc_id and _onfail_id
    RtmpClientStreamOptions _options;
};

}  // namespace rpc
}  // namespace zelno
