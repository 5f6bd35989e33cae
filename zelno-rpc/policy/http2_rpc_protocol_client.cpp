// The client half of protocol "h2": every call becomes a stream on the server's agent
// connection; its request is framed in the connection's write path and its response comes back
// through the connection's H2Context to the http protocol's response processing.

#include <errno.h>

#include <mutex>
#include <sstream>

#include "base/base64.h"
#include "base/endpoint.h"
#include "base/logging.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_method.h"
#include "zelno-rpc/policy/http2_rpc_protocol.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

std::string LocalIp() { return base::ip2str(base::my_ip()).c_str(); }

void PrintHeaderField(std::ostream& os, const std::string& name, const std::string& value) {
    os << "> " << name << " = "
       << (IsCredentialHttpHeader(name) ? RedactedHttpHeaderValue() : value) << '\n';
}

}  // namespace

bool IsH2SocketValid(Socket* s) {
    if (s->IsLogOff()) {
        return false;
    }
    H2Context* ctx = static_cast<H2Context*>(s->parsing_context());
    return ctx == nullptr || ctx->core().HasClientStreamIds();
}

// ------------------------------------------------------------------------------ the request

H2UnsentRequest::H2UnsentRequest(Controller* c)
    : _nref(1), _stream_id(0), _conn_ctx(nullptr), _correlation_id(0), _cntl(c),
      _sctx(nullptr) {}

H2UnsentRequest::~H2UnsentRequest() {
    if (_sctx != nullptr) {
        _sctx->Destroy();
    }
}

void H2UnsentRequest::RemoveRefManually() {
    if (_nref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

H2UnsentRequest* H2UnsentRequest::New(Controller* c, bool over_tls) {
    H2UnsentRequest* req = new (std::nothrow) H2UnsentRequest(c);
    if (req == nullptr) {
        return nullptr;
    }
    const HttpHeader& h = c->http_request();
    const URI& uri = h.uri();
    std::vector<HPacker::Header>& list = req->_list;
    list.reserve(9);
    list.emplace_back(":method", HttpMethod2Str(h.method()));
    list.emplace_back(":scheme", !uri.scheme().empty() ? uri.scheme()
                                 : over_tls            ? std::string("https")
                                                       : std::string("http"));
    std::string path;
    uri.GenerateH2Path(&path);
    list.emplace_back(":path", path);
    std::string authority;
    if (const std::string* host = h.GetHeader("host")) {
        authority = *host;
    } else if (!uri.host().empty()) {
        authority = uri.host();
        if (uri.port() >= 0) {
            authority.append(":").append(std::to_string(uri.port()));
        }
    } else if (base::ip2int(c->remote_side().ip) != INADDR_ANY) {
        authority = base::endpoint2str(c->remote_side()).c_str();
    }
    list.emplace_back(":authority", authority);
    if (!h.content_type().empty()) {
        list.emplace_back("content-type", h.content_type());
    }
    if (h.GetHeader("accept") == nullptr) {
        list.emplace_back("accept", "*/*");
    }
    if (h.GetHeader("user-agent") == nullptr) {
        list.emplace_back("user-agent", "zelno-rpc/1.0 curl/7.0");
    }
    if (!uri.user_info().empty() && h.GetHeader("authorization") == nullptr) {
        std::string encoded;
        base::Base64Encode(uri.user_info(), &encoded);
        list.emplace_back("authorization", "Basic " + encoded);
    }
    req->_sctx = new (std::nothrow) H2StreamContext(c->is_read_progressively());
    if (req->_sctx == nullptr) {
        delete req;
        return nullptr;
    }
    return req;
}

base::Status H2UnsentRequest::AppendAndDestroySelf(base::IOBuf* out, Socket* socket) {
    struct WriteReference {
        H2UnsentRequest* req;
        ~WriteReference() { req->RemoveRefManually(); }
    } write_reference{this};
    if (socket == nullptr) {
        return base::Status::OK();
    }
    H2Context* ctx = static_cast<H2Context*>(socket->parsing_context());
    if (ctx == nullptr) {
        LOG_IF(FATAL, !socket->CreatedByConnect()) << "Check failed: socket->CreatedByConnect(). ";
        std::unique_ptr<H2Context> fresh(new H2Context(socket, nullptr));
        if (fresh->Init() != 0) {
            return base::Status(EINTERNAL, "Fail to init H2Context");
        }
        // The parse step may have installed one meanwhile: that one is used.
        ctx = static_cast<H2Context*>(socket->initialize_parsing_context(fresh.release()));
    }
    H2ConnectionCore& core = ctx->core();
    if (!core.CanOpenClientStream()) {
        return base::Status(ELIMIT, "Pending Stream count exceeds max concurrent stream");
    }
    std::lock_guard<base::Mutex> guard(_mutex);
    if (_cntl == nullptr) {
        return base::Status(ECANCELED, "The RPC was already failed");
    }
    const int64_t id = core.AllocateClientStreamId();
    if (id < 0) {
        VLOG(99) << "Fail to allocate stream_id on " << *socket << " h2req=" << this;
        return base::Status(EH2RUNOUTSTREAMS, "Fail to allocate stream_id");
    }
    const int stream_id = static_cast<int>(id);
    _sctx->Init(ctx, stream_id);
    _sctx->set_correlation_id(_correlation_id);
    std::unique_ptr<H2Stream> stream(new H2Stream);
    stream->message = _sctx;
    const H2ConnectionCore::InsertResult inserted = core.TryToInsertStream(stream_id, stream.get());
    if (inserted != H2ConnectionCore::STREAM_INSERTED) {
        stream->message = nullptr;  // still ours
        return inserted == H2ConnectionCore::STREAM_EXISTS
                   ? base::Status(EINTERNAL, "Fail to insert existing stream_id")
                   : base::Status(ELOGOFF, "the connection just issued GOAWAY");
    }
    stream.release();  // the table owns the stream and its response context now
    _sctx = nullptr;
    _stream_id = stream_id;
    _conn_ctx = ctx;

    std::vector<HPacker::Header> headers = _list;
    const HttpHeader& h = _cntl->http_request();
    for (HttpHeader::HeaderIterator it = h.HeaderBegin(); it != h.HeaderEnd(); ++it) {
        headers.emplace_back(it->first, it->second);
    }
    if (ctx->TakeClientPrefaceDue()) {
        out->append(H2_CONNECTION_PREFACE_PREFIX, H2_CONNECTION_PREFACE_PREFIX_SIZE);
        core.AppendLocalSettings(out);
    }
    // Shared, not consumed: a retry sends the same attachment again.
    base::IOBuf body(_cntl->request_attachment());
    if (!ctx->AppendMessage(out, stream_id, headers, &body, nullptr)) {
        // A GOAWAY cut the stream off between its registration and now; its call completes
        // through the cut-off response.
        VLOG(99) << "Stream " << stream_id << " was cut off before its request";
    }
    return base::Status::OK();
}

size_t H2UnsentRequest::EstimatedByteSize() {
    size_t size = 0;
    for (const HPacker::Header& h : _list) {
        size += h.name.size() + h.value.size() + 1;
    }
    std::lock_guard<base::Mutex> guard(_mutex);
    if (_cntl != nullptr) {
        const HttpHeader& h = _cntl->http_request();
        for (HttpHeader::HeaderIterator it = h.HeaderBegin(); it != h.HeaderEnd(); ++it) {
            size += it->first.size() + it->second.size() + 1;
        }
        size += _cntl->request_attachment().size();
    }
    return size;
}

void H2UnsentRequest::DestroyStreamUserData(SocketUniquePtr& sending_sock, Controller* cntl,
                                            int error_code, bool /*end_of_rpc*/) {
    {
        std::lock_guard<base::Mutex> guard(_mutex);
        LOG_IF(FATAL, sending_sock != nullptr && error_code != 0 && cntl != _cntl)
            << "Check failed: cntl == _cntl";
        // The controller may be gone once the try ends, whatever its outcome.
        _cntl = nullptr;
        if (error_code != 0 && _stream_id != 0 && sending_sock != nullptr &&
            sending_sock->parsing_context() == _conn_ctx) {
            _conn_ctx->AddAbandonedStream(_stream_id);
        }
    }
    RemoveRefManually();
}

void H2UnsentRequest::Print(std::ostream& os) const {
    os << "[ H2 REQUEST @" << LocalIp() << " ]\n";
    for (const HPacker::Header& h : _list) {
        PrintHeaderField(os, h.name, h.value);
    }
    std::lock_guard<base::Mutex> guard(_mutex);
    if (_cntl == nullptr) {
        return;
    }
    const HttpHeader& h = _cntl->http_request();
    for (HttpHeader::HeaderIterator it = h.HeaderBegin(); it != h.HeaderEnd(); ++it) {
        PrintHeaderField(os, it->first, it->second);
    }
    const base::IOBuf& body = _cntl->request_attachment();
    if (!body.empty()) {
        os << "> \n"
           << base::PrintedAsBinary(body, static_cast<size_t>(FLAGS_http_verbose_max_body_length));
    }
}

// ------------------------------------------------------------------------------ the call path

StreamUserData* H2GlobalStreamCreator::OnCreatingStream(SocketUniquePtr* inout, Controller* cntl) {
    SocketUniquePtr agent;
    if ((*inout)->GetAgentSocket(&agent, IsH2SocketValid) != 0) {
        cntl->SetFailed(EINTERNAL, "Fail to create agent socket");
        return nullptr;
    }
    // A client socket with a TLS context starts as SSL_UNKNOWN and stays off SSL_OFF.
    H2UnsentRequest* req = H2UnsentRequest::New(cntl, agent->ssl_state() != SSL_OFF);
    if (req == nullptr) {
        cntl->SetFailed(ENOMEM, "Fail to create H2UnsentRequest");
        return nullptr;
    }
    inout->swap(agent);
    return req;
}

StreamCreator* get_h2_global_stream_creator() {
    static H2GlobalStreamCreator* const creator = new H2GlobalStreamCreator;
    return creator;
}

void PackH2Request(base::IOBuf* /*buf*/, SocketMessage** user_message, uint64_t correlation_id,
                   const google::protobuf::MethodDescriptor* /*method*/, Controller* cntl,
                   const base::IOBuf& /*request*/, const Authenticator* auth) {
    ControllerPrivateAccessor accessor(cntl);
    if (!PrepareRequestCredentials(cntl, auth, accessor.sending_socket())) {
        return;
    }
    H2UnsentRequest* req = dynamic_cast<H2UnsentRequest*>(accessor.stream_user_data());
    if (req == nullptr) {
        cntl->SetFailed(EREQUEST, "Fail to get H2UnsentRequest");
        return;
    }
    req->AddRefManually();
    req->set_correlation_id(correlation_id);
    *user_message = req;
    if (FLAGS_http_verbose) {
        std::ostringstream os;
        req->Print(os);
        LOG(INFO) << '\n' << os.str();
    }
}

HttpH2Hooks H2HttpHooks() {
    HttpH2Hooks hooks = {};
    hooks.use_global_stream_creator = [](Controller* cntl) {
        cntl->set_stream_creator(get_h2_global_stream_creator());
    };
    hooks.response_correlation_id = [](InputMessageBase* msg) -> uint64_t {
        return static_cast<H2StreamContext*>(msg)->correlation_id();
    };
    return hooks;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
