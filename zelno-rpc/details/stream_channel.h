// StreamChannel: one bidirectional gRPC stream over a connection of its own, spoken in HTTP/2
// frames written and read here, without the "h2" protocol's connection context. The mesh
// discovery client uses it for its long-lived stream to the control plane: each call of the
// generated stub on this channel is one write (a request message) or one read (the next response
// message), as the StreamController says.
//
// The channel answers SETTINGS and PING, reassembles gRPC messages from DATA frames (a message may
// span frames and a frame may hold several messages), gives flow-control credit back as the
// reader takes messages, and sends within the peer's windows, waiting for its WINDOW_UPDATE. The
// stream ends on END_STREAM, RST_STREAM, a connection that closes or fails, a message beyond the
// size limit, or a server that sends no PING for istio_keep_alive_timeout_ms: reads then return
// the messages still queued, then report the end.
//
// Threads: one writer and one reader at a time (any zthreads or pthreads); the connection's input
// is handled in its own zthread; the keep-alive timer runs on the timer thread. The channel must
// outlive its calls; its destructor waits for the input handler and the timer callback.

#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <string>

#include <gflags/gflags_declare.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include "base/iobuf.h"
#include "base/iobuf_bytes_iterator.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/channel_base.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/grpc_message_assembler.h"
#include "zelno-rpc/socket_id.h"
#include "zelno-rpc/ssl_option.h"
#include "zthread/id.h"
#include "zthread/types.h"

namespace zelno {
namespace rpc {

DECLARE_int32(istio_keep_alive_timeout_ms);

class Socket;
class StreamingInterface;

// The controller of every call on a StreamChannel: what the caller asks (write or read, end of
// the stream, read time limit) and what the channel reports back.
class StreamController : public Controller {
public:
    StreamController() { ResetStreamFields(); }
    ~StreamController() override {}

    // Clears the controller and the stream fields (the stream id becomes -1).
    void Reset() override {
        Controller::Reset();
        ResetStreamFields();
    }

    // Asked by the caller.
    void set_end_stream(bool on) { _is_end_stream = on; }
    bool is_end_stream() const { return _is_end_stream; }
    void set_stream_reading(bool on) { _is_stream_reading = on; }
    bool is_stream_reading() const { return _is_stream_reading; }
    // Negative: a read waits without limit.
    void set_stream_read_timeout_ms(int64_t ms) { _stream_read_timeout_ms = ms; }
    int64_t stream_read_timeout_ms() const { return _stream_read_timeout_ms; }
    void set_stream(StreamingInterface* stream) { _stream = stream; }
    StreamingInterface* stream() const { return _stream; }

    // Reported by the channel.
    bool is_remote_end_stream() const { return _is_remote_end_stream; }
    void set_remote_end_stream(bool on) { _is_remote_end_stream = on; }
    bool is_stream_read_timeout() const { return _is_stream_read_timeout; }
    void set_stream_read_timeout(bool on) { _is_stream_read_timeout = on; }
    // The stream's id, set by the first write; -1 before.
    int stream_id() const { return _stream_id; }
    void set_stream_id(int id) { _stream_id = id; }

private:
    void ResetStreamFields() {
        _is_end_stream = false;
        _is_stream_reading = false;
        _is_remote_end_stream = false;
        _is_stream_read_timeout = false;
        _stream = nullptr;
        _stream_id = -1;
        _stream_read_timeout_ms = -1;
    }

    bool _is_end_stream;
    bool _is_stream_reading;
    bool _is_remote_end_stream;
    bool _is_stream_read_timeout;
    StreamingInterface* _stream;
    int _stream_id;
    int64_t _stream_read_timeout_ms;
};

class StreamingInterface {
public:
    virtual ~StreamingInterface() {}
    virtual bool Finish() = 0;
};

template <typename Response>
class ReaderInterface {
public:
    virtual ~ReaderInterface() {}
    // True unless the stream has ended; after true, a set is_stream_read_timeout() means that no
    // message came in time and *response is empty.
    virtual bool Read(Response* response) = 0;
    virtual bool Read(Response* response, int64_t timeout_ms) = 0;
};

template <typename Request>
class WriterInterface {
public:
    virtual ~WriterInterface() {}
    // True when the message was handed to the connection.
    virtual bool Write(const Request& request) = 0;
    // Half-closes the stream.
    virtual bool WritesDone() = 0;
};

// Reads and writes one stream through a generated stub method whose channel is a StreamChannel.
// Owns neither the stub nor the controller.
template <typename StubMethod, typename Stub, typename Request, typename Response>
class GrpcReaderWriter : public StreamingInterface,
                         public ReaderInterface<Response>,
                         public WriterInterface<Request> {
public:
    GrpcReaderWriter(StubMethod sm, Stub* stub, StreamController* cntl)
        : _sm(sm), _stub(stub), _cntl(cntl) {
        _cntl->set_stream(this);
    }

    bool Read(Response* response) override { return Read(response, -1); }
    bool Read(Response* response, int64_t timeout_ms) override {
        _cntl->set_stream_read_timeout(false);
        _cntl->set_stream_read_timeout_ms(timeout_ms);
        _cntl->set_stream_reading(true);
        (_stub->*_sm)(_cntl, nullptr, response, nullptr);
        _cntl->set_stream_reading(false);
        return !_cntl->is_remote_end_stream();
    }
    bool Write(const Request& request) override { return Call(&request); }
    bool WritesDone() override {
        _cntl->set_end_stream(true);
        return Call(nullptr);
    }
    bool Finish() override {
        (_stub->*_sm)(_cntl, nullptr, nullptr, nullptr);
        return true;
    }

private:
    bool Call(const Request* request) {
        (_stub->*_sm)(_cntl, request, nullptr, nullptr);
        const bool ok = !_cntl->Failed();
        ControllerPrivateAccessor(_cntl).clear_error();  // the next call starts clean
        return ok;
    }

    StubMethod _sm;
    Stub* _stub;
    StreamController* _cntl;
};

class StreamChannel : public ChannelBase {
public:
    StreamChannel();
    // Closes the connection; waits for a running input handler or keep-alive callback.
    ~StreamChannel() override;

    // "ip:port" or "host:port". Starts connecting, writes the connection preface and this side's
    // settings and arms the keep-alive timer. 0, or -1 (an address that does not parse: no log).
    int Init(const char* server_addr_and_port);
    // As above, over TLS when `ssl_options` is not null and enabled: the server's certificate is
    // verified as the options say and "h2" is offered by ALPN. -1 also when the TLS context
    // cannot be made (logged).
    int Init(const char* server_addr_and_port, const ChannelSSLOptions* ssl_options);

    // A write (the request, or the half-close with is_end_stream) or a read (into `response`)
    // as the StreamController says; synchronous, `done` is not used.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request,
                    google::protobuf::Message* response, google::protobuf::Closure* done) override;
    int Weight() override { return 0; }
    int CheckHealth() override { return 0; }

    // Largest gRPC message the channel accepts from the server.
    static const uint32_t MAX_MESSAGE_SIZE = 64u << 20;
    // The windows this side advertises for the stream and the connection.
    static const uint32_t LOCAL_WINDOW_SIZE = 256u << 20;

private:
    class ConnectionUser;
    friend class ConnectionUser;

    int AllocStreamId() { return _last_alloc_stream_id.fetch_add(2, std::memory_order_relaxed); }
    std::string GetH2Path(const Controller* cntl) const;
    void AppendHeadersFrame(base::IOBuf* out, StreamController* cntl, int id);
    // The request's frames as far as the peer's windows allow, waiting for WINDOW_UPDATE; false
    // with the controller failed when they cannot all be written.
    bool WriteMessage(StreamController* cntl, base::IOBuf* out, base::IOBuf* message, int id);
    bool ConsumeData(StreamController* cntl, base::IOBuf* out);

    static void OnNewMessage(Socket* m);
    static void HandleTimeout(void* arg);
    void ConsumeFrame(base::IOBufBytesIterator& it);
    void OnDataFrame(base::IOBufBytesIterator& it, uint32_t length, uint8_t flags,
                     uint32_t stream_id);
    void OnSettingsFrame(base::IOBufBytesIterator& it, uint32_t length);
    // Ends the stream (a local failure included) and wakes the reader.
    void EndStream();
    void WakeReader();
    void WakeWriter();
    void ArmKeepAliveTimer();
    // Gives the peer back `size` bytes of window on the stream and the connection.
    void ReturnCredit(int64_t size);

    SocketId _sock_id;
    std::atomic<int> _last_alloc_stream_id;
    std::string _server_addr_and_port;
    bool _stream_opened;  // the HEADERS frame went out
    int _stream_id;

    base::Mutex _mutex;
    std::deque<base::IOBuf> _data;  // complete messages, oldest first
    std::atomic<int>* _zutex;       // messages queued plus one per end signal
    std::atomic<bool> _end_stream;
    std::atomic<bool> _timeout;

    base::Mutex _timer_mutex;
    zthread_timer_t _timer_id;  // 0 when none

    zthread_id_t _wait_id;  // held by the input handler and the timer callback

    // Input side only.
    GrpcMessageAssembler _assembler;

    // Sending windows the server gives, raised by its SETTINGS and WINDOW_UPDATE.
    std::atomic<int64_t> _send_window_connection;
    std::atomic<int64_t> _send_window_stream;
    uint32_t _peer_initial_window;  // input side
    std::atomic<int>* _window_zutex;  // counts window changes; the writer waits on it
    // Credit owed to the server for messages the reader took.
    std::atomic<int64_t> _owed_credit;
};

}  // namespace rpc
}  // namespace zelno
