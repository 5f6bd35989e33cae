#include "zelno-rpc/details/http_message.h"

#include <errno.h>
#include <strings.h>

#include <mutex>

#include <gflags/gflags.h>

#include "base/base64.h"
#include "base/logging.h"
#include "base/strings/string_split.h"
#include "zelno-rpc/details/http_parser_names.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/socket.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

DEFINE_int32(http_verbose_max_body_length, 512,
             "[DEBUG] Max body length printed when -http_verbose is on");
DEFINE_int64(http_max_body_size, 0,
             "Max body size in bytes for http request/response, <= 0 means no limit. Not work in "
             "progressive read mode.");
DEFINE_bool(http_on_read_one_part_when_chunk_complete, false,
            "call ProgressiveReader::OnReadOnePart when chunk is complete");
DEFINE_bool(serialize_http_request_allow_get_method_to_carry_body, false,
            "allow get method to carry body in SerializeHttpRequest");
DEFINE_int32(http_message_set_body_reader_max_try, 3,
             "Max try times to assign HttpMessage::_body_reader in HttpMessage::SetBodyReader");
DEFINE_bool(http_response_allow_multiple_set_cookies, false, "allow multiple Set-Cookie headers");
DEFINE_bool(http_response_allow_multiple_duplicate_headers, false,
            "allow multiple duplicate headers");

static const bool g_http_message_flags_are_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_http_verbose_max_body_length, PassValidate) &&
    RegisterFlagValidatorOrDie(&FLAGS_http_max_body_size, PassValidate) &&
    RegisterFlagValidatorOrDie(&FLAGS_http_on_read_one_part_when_chunk_complete, PassValidate) &&
    RegisterFlagValidatorOrDie(&FLAGS_serialize_http_request_allow_get_method_to_carry_body,
                               PassValidate) &&
    RegisterFlagValidatorOrDie(&FLAGS_http_message_set_body_reader_max_try, PassValidate) &&
    RegisterFlagValidatorOrDie(&FLAGS_http_response_allow_multiple_set_cookies, PassValidate) &&
    RegisterFlagValidatorOrDie(&FLAGS_http_response_allow_multiple_duplicate_headers,
                               PassValidate);

const std::string DUPLICATE_HEADER_KEY_SEPARATOR = "DUPLICATE_HEADER_KEY_SEPARATOR";

namespace {

const int64_t kWaitForReaderUs = 10000;

// Takes the rest of a body whose reader refused a part while SetBodyReader was handing it the
// buffered bytes: every part fails, so the parse fails at the next body bytes.
class FailAllRead : public ProgressiveReader {
public:
    base::Status OnReadOnePart(const void* data, size_t length) override {
        return base::Status(-1, "Trigger by FailAllRead at %s:%d", "details/http_message.cpp",
                            __LINE__);
    }
    void OnEndOfMessage(const base::Status& status) override {}
};

ProgressiveReader* GetFailAllRead() {
    static FailAllRead* const s_fail_all_read = new FailAllRead;
    return s_fail_all_read;
}

size_t VerboseBodyLimit() {
    const int32_t limit = FLAGS_http_verbose_max_body_length;
    return limit > 0 ? static_cast<size_t>(limit) : 0;
}

// Passes taken body bytes to `r`: one part per recorded chunk size (bytes past the recorded chunks
// as one more part), or one part per block when no chunk was recorded.
base::Status DeliverBody(ProgressiveReader* r, const base::IOBuf& body,
                         const std::vector<size_t>& chunk_sizes) {
    if (!chunk_sizes.empty()) {
        // One contiguous part per chunk.
        const std::string bytes = body.to_string();
        size_t offset = 0;
        for (const size_t size : chunk_sizes) {
            base::Status st = r->OnReadOnePart(bytes.data() + offset, size);
            if (!st.ok()) {
                return st;
            }
            offset += size;
        }
        if (offset < bytes.size()) {
            return r->OnReadOnePart(bytes.data() + offset, bytes.size() - offset);
        }
        return base::Status();
    }
    for (size_t i = 0; i < body.backing_block_num(); ++i) {
        const base::StringPiece block = body.backing_block(i);
        base::Status st = r->OnReadOnePart(block.data(), block.size());
        if (!st.ok()) {
            return st;
        }
    }
    return base::Status();
}

bool HasLineBreak(const base::StringPiece& text) {
    return text.find_first_of("\r\n") != base::StringPiece::npos;
}

// One "name: value" line, unless a line break in either would let the value start a line of its
// own (a header or a body the caller never meant).
void WriteField(std::ostream& os, const base::StringPiece& name, const base::StringPiece& value) {
    if (HasLineBreak(name) || HasLineBreak(value)) {
        LOG(ERROR) << "Skip http header `" << base::StringPiece(name.data(), std::min<size_t>(name.size(), 64))
                   << "' whose name or value holds a line break";
        return;
    }
    os << name << ": " << value << "\r\n";
}

}  // namespace

// The parser's callbacks, each given the parser whose user data is the message.
struct HttpMessage::ParserCallbacks {
    static HttpMessage* Of(http_parser* parser) { return static_cast<HttpMessage*>(parser->data); }

    static int on_message_begin(http_parser* parser) { return Of(parser)->OnMessageBegin(); }
    static int on_url(http_parser* parser, const char* at, size_t length) {
        return Of(parser)->OnUrl(at, length);
    }
    static int on_status(http_parser* parser, const char* at, size_t length) {
        return Of(parser)->OnStatus();
    }
    static int on_header_field(http_parser* parser, const char* at, size_t length) {
        return Of(parser)->OnHeaderField(at, length);
    }
    static int on_header_value(http_parser* parser, const char* at, size_t length) {
        return Of(parser)->OnHeaderValue(at, length);
    }
    static int on_headers_complete(http_parser* parser) { return Of(parser)->OnHeadersComplete(); }
    static int on_body_cb(http_parser* parser, const char* at, size_t length) {
        return Of(parser)->OnBody(at, length);
    }
    static int on_message_complete_cb(http_parser* parser) {
        const int rc = Of(parser)->OnMessageComplete();
        if (rc == 0) {
            // The parser would go on with whatever follows as a new message into this one; it
            // stops here instead and the caller keeps the rest for the next message.
            http_parser_pause(parser, 1);
        }
        return rc;
    }
    static int on_chunk_header(http_parser* parser) {
        return Of(parser)->OnChunkHeader(parser->content_length);
    }

    static const http_parser_settings* settings() {
        static const http_parser_settings s = {
            on_message_begin, on_url,     on_status,
            on_header_field,  on_header_value, on_headers_complete,
            on_body_cb,       on_message_complete_cb, on_chunk_header,
            nullptr,
        };
        return &s;
    }
};

HttpMessage::HttpMessage(bool read_body_progressively)
    : _parsed_length(0),
      _stage(HTTP_ON_MESSAGE_BEGIN),
      _read_body_progressively(read_body_progressively),
      _body_reader(nullptr),
      _cur_value(nullptr),
      _chunk_size(0),
      _transfer_encoding_chunked(false),
      _vmsgbuilder(nullptr),
      _vbodylen(0),
      _vvalue_redacted(false) {
    http_parser_init(&_parser, HTTP_BOTH);
    _parser.data = this;
}

HttpMessage::~HttpMessage() {
    delete _vmsgbuilder;
    _vmsgbuilder = nullptr;
    ProgressiveReader* reader = nullptr;
    {
        std::lock_guard<base::Mutex> lock(_body_mutex);
        reader = _body_reader;
        _body_reader = nullptr;
    }
    if (reader != nullptr) {
        reader->OnEndOfMessage(base::Status(ECONNRESET, "The socket was broken"));
    }
}

ssize_t HttpMessage::ParseFromArray(const char* data, size_t length) {
    if (Completed()) {
        if (length == 0) {
            return 0;
        }
        LOG(ERROR) << "Append data(len=" << length << ") to already-completed message";
        return -1;
    }
    const size_t nprocessed =
        http_parser_execute(&_parser, ParserCallbacks::settings(), data, length);
    if (_parser.http_errno != HPE_OK && _parser.http_errno != HPE_PAUSED) {
        VLOG(99) << "Fail to parse http message, parser=" << _parser << ", buf=`"
                 << RedactCredentialLines(base::StringPiece(data, length)) << '\'';
        return -1;
    }
    _parsed_length += nprocessed;
    return static_cast<ssize_t>(nprocessed);
}

ssize_t HttpMessage::ParseFromIOBuf(const base::IOBuf& buf) {
    if (buf.empty()) {
        return 0;
    }
    if (Completed()) {
        LOG(ERROR) << "Append data(len=" << buf.size() << ") to already-completed message";
        return -1;
    }
    size_t nprocessed = 0;
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const base::StringPiece block = buf.backing_block(i);
        if (block.empty()) {
            continue;
        }
        nprocessed +=
            http_parser_execute(&_parser, ParserCallbacks::settings(), block.data(), block.size());
        if (_parser.http_errno != HPE_OK && _parser.http_errno != HPE_PAUSED) {
            VLOG(99) << "Fail to parse http message, parser=" << _parser << ", buf=`"
                     << RedactCredentialLines(buf.to_string()) << '\'';
            return -1;
        }
        if (Completed()) {
            break;
        }
    }
    _parsed_length += nprocessed;
    return static_cast<ssize_t>(nprocessed);
}

int HttpMessage::OnMessageBegin() {
    _stage.store(HTTP_ON_MESSAGE_BEGIN, std::memory_order_relaxed);
    return 0;
}

int HttpMessage::OnUrl(const char* data, size_t length) {
    _stage.store(HTTP_ON_URL, std::memory_order_relaxed);
    _url.append(data, length);
    return 0;
}

int HttpMessage::OnStatus() {
    _stage.store(HTTP_ON_STATUS, std::memory_order_relaxed);
    return 0;
}

int HttpMessage::OnHeaderField(const char* data, size_t length) {
    if (stage() != HTTP_ON_HEADER_FIELD) {
        _stage.store(HTTP_ON_HEADER_FIELD, std::memory_order_relaxed);
        _cur_header.clear();
    }
    _cur_header.append(data, length);
    return 0;
}

int HttpMessage::OnHeaderValue(const char* data, size_t length) {
    bool is_new_value = false;
    if (stage() != HTTP_ON_HEADER_VALUE) {
        _stage.store(HTTP_ON_HEADER_VALUE, std::memory_order_relaxed);
        is_new_value = true;
        if (_cur_header.empty()) {
            LOG(ERROR) << "Header name is empty";
            return -1;
        }
        std::string& slot = _header.GetOrAddHeader(_cur_header);
        if (!slot.empty()) {
            const bool keeps_lines =
                FLAGS_http_response_allow_multiple_duplicate_headers ||
                (FLAGS_http_response_allow_multiple_set_cookies &&
                 strcasecmp(_cur_header.c_str(), "set-cookie") == 0);
            if (keeps_lines) {
                slot.append(DUPLICATE_HEADER_KEY_SEPARATOR);
            } else {
                slot.push_back(',');
            }
        }
        _cur_value = &slot;
    }
    _cur_value->append(data, length);
    if (FLAGS_http_verbose) {
        VerboseHeaderValue(data, length, is_new_value);
    }
    return 0;
}

int HttpMessage::OnHeadersComplete() {
    _stage.store(HTTP_ON_HEADERS_COMPLETE, std::memory_order_relaxed);
    const std::string* content_type = _header.GetHeader("content-type");
    if (content_type != nullptr) {
        _header.set_content_type(*content_type);
        _header.RemoveHeader("content-type");
    }
    if (_parser.http_major > 1) {
        LOG(WARNING) << "Invalid major_version=" << _parser.http_major;
        _parser.http_major = 1;
    }
    _header.set_version(_parser.http_major, _parser.http_minor);
    _header.set_status_code(_parser.status_code == 0 ? HTTP_STATUS_OK : _parser.status_code);
    if (_parser.type == HTTP_REQUEST) {
        HttpMethod method;
        if (!HttpMethodFromParserMethod(_parser.method, &method)) {
            LOG(WARNING) << "Unsupported http method="
                         << http_method_str(static_cast<http_method>(_parser.method));
            return -1;
        }
        _header.set_method(method);
        if (_header.uri().SetHttpURL(_url) != 0) {
            LOG(ERROR) << "Fail to parse url=`" << _url << '\'';
            return -1;
        }
    }
    if (_header.uri().host().empty()) {
        const std::string* host = _header.GetHeader("host");
        if (host != nullptr) {
            _header.uri().SetHostAndPort(*host);
        }
    }
    if (_parser.flags & F_CHUNKED) {
        _transfer_encoding_chunked = true;
    }
    return 0;
}

int HttpMessage::OnChunkHeader(uint64_t chunk_size) {
    _chunk_size = chunk_size;
    return 0;
}

bool HttpMessage::is_chunk_mode() const {
    return _transfer_encoding_chunked && FLAGS_http_on_read_one_part_when_chunk_complete;
}

template <typename Deliver>
base::Status HttpMessage::GatherChunk(const char* data, size_t length, Deliver deliver) {
    const size_t need = _chunk_size > _chunk_buffer.size() ? _chunk_size - _chunk_buffer.size() : 0;
    if (length < need) {
        _chunk_buffer.append(data, length);
        return base::Status();
    }
    _chunk_buffer.append(data, need);
    base::Status st = deliver(_chunk_buffer.data(), _chunk_buffer.size());
    _chunk_buffer.assign(data + need, length - need);
    return st;
}

int HttpMessage::OnBody(const char* data, size_t length) {
    if (_vmsgbuilder != nullptr) {
        VerboseBody(data, length);
    }
    if (!_read_body_progressively) {
        _stage.store(HTTP_ON_BODY, std::memory_order_relaxed);
        _body.append(data, length);
        const int64_t limit = FLAGS_http_max_body_size;
        if (limit > 0 && _body.size() > static_cast<uint64_t>(limit)) {
            LOG(WARNING) << "Body size=" << _body.size() << " exceeds limit=" << limit
                         << " for uri=" << _header.uri();
            return -1;
        }
        return 0;
    }

    std::unique_lock<base::Mutex> lock(_body_mutex);
    _stage.store(HTTP_ON_BODY, std::memory_order_relaxed);
    for (;;) {
        if (_body_reader != nullptr) {
            // Only this thread clears the reader, so it stays while the lock is released.
            ProgressiveReader* const reader = _body_reader;
            if (UnlockAndFlushToBodyReader(lock) != 0) {
                return -1;
            }
            base::Status st;
            if (is_chunk_mode()) {
                st = GatherChunk(data, length, [reader](const char* part, size_t n) {
                    return reader->OnReadOnePart(part, n);
                });
            } else {
                st = reader->OnReadOnePart(data, length);
            }
            return st.ok() ? 0 : EndRefusingReader(lock, reader, st);
        }
        // A progressive body buffers no more than a connection may hold unwritten.
        if (static_cast<int64_t>(_body.size()) <= FLAGS_socket_max_unwritten_bytes) {
            if (is_chunk_mode()) {
                GatherChunk(data, length, [this](const char* part, size_t n) {
                    _body.append(part, n);
                    _unwritten_complete_chunks_size.push_back(n);
                    return base::Status();
                });
            } else {
                _body.append(data, length);
            }
            return 0;
        }
        // Holds the connection's parsing back until a reader drains the buffer, without
        // blocking a worker.
        lock.unlock();
        zthread_usleep(kWaitForReaderUs);
        lock.lock();
    }
}

int HttpMessage::UnlockAndFlushToBodyReader(std::unique_lock<base::Mutex>& lock) {
    if (_body.empty()) {
        lock.unlock();
        return 0;
    }
    base::IOBuf taken;
    taken.swap(_body);
    std::vector<size_t> chunk_sizes;
    chunk_sizes.swap(_unwritten_complete_chunks_size);
    ProgressiveReader* const reader = _body_reader;
    lock.unlock();
    const base::Status st = DeliverBody(reader, taken, chunk_sizes);
    return st.ok() ? 0 : EndRefusingReader(lock, reader, st);
}

int HttpMessage::EndRefusingReader(std::unique_lock<base::Mutex>& lock, ProgressiveReader* reader,
                                   const base::Status& st) {
    lock.lock();
    _body_reader = nullptr;
    lock.unlock();
    reader->OnEndOfMessage(st);
    return -1;
}

int HttpMessage::OnMessageComplete() {
    if (_vmsgbuilder != nullptr) {
        CloseVerboseTrace();
    }
    _cur_header.clear();
    _cur_value = nullptr;
    if (!_read_body_progressively) {
        _stage.store(HTTP_ON_MESSAGE_COMPLETE, std::memory_order_relaxed);
        return 0;
    }
    std::unique_lock<base::Mutex> lock(_body_mutex);
    _stage.store(HTTP_ON_MESSAGE_COMPLETE, std::memory_order_relaxed);
    if (!_chunk_buffer.empty()) {
        // An unfinished chunk still belongs to the body; it goes out as one last part.
        _body.append(_chunk_buffer);
        _chunk_buffer.clear();
    }
    if (_body_reader == nullptr) {
        // The reader learns of the end when it is installed.
        return 0;
    }
    if (UnlockAndFlushToBodyReader(lock) != 0) {
        return -1;
    }
    lock.lock();
    ProgressiveReader* const reader = _body_reader;
    _body_reader = nullptr;
    lock.unlock();
    if (reader != nullptr) {
        reader->OnEndOfMessage(base::Status());
    }
    return 0;
}

void HttpMessage::SetBodyReader(ProgressiveReader* r) {
    if (!_read_body_progressively) {
        r->OnEndOfMessage(
            base::Status(1, "Call SetBodyReader on HttpMessage with read_body_progressively=false"));
        return;
    }
    const int max_try = FLAGS_http_message_set_body_reader_max_try;
    int ntry = 0;
    std::unique_lock<base::Mutex> lock(_body_mutex, std::defer_lock);
    for (;;) {
        lock.lock();
        if (_body_reader != nullptr) {
            lock.unlock();
            r->OnEndOfMessage(base::Status(1, "SetBodyReader is called more than once"));
            return;
        }
        if (_body.empty()) {
            if (!Completed()) {
                _body_reader = r;
                lock.unlock();
                return;
            }
            lock.unlock();
            r->OnEndOfMessage(base::Status());
            return;
        }
        if (!Completed() && ++ntry >= max_try) {
            // The parsing side flushes what is buffered at its next body bytes or at the end.
            _body_reader = r;
            lock.unlock();
            return;
        }
        base::IOBuf taken;
        taken.swap(_body);
        std::vector<size_t> chunk_sizes;
        chunk_sizes.swap(_unwritten_complete_chunks_size);
        lock.unlock();
        const base::Status st = DeliverBody(r, taken, chunk_sizes);
        if (!st.ok()) {
            r->OnEndOfMessage(st);
            // The rest of the body fails the parse instead of reaching anybody.
            r = GetFailAllRead();
            ntry = max_try;
        }
    }
}

void HttpMessage::VerboseHeaderValue(const char* data, size_t length, bool is_new_value) {
    if (_vmsgbuilder == nullptr) {
        _vmsgbuilder = new base::IOBufBuilder;
        std::ostream& os = *_vmsgbuilder;
        if (_parser.type == HTTP_REQUEST) {
            os << "[HTTP REQUEST @" << base::my_ip_cstr() << "]\n< "
               << http_method_str(static_cast<http_method>(_parser.method)) << ' ' << _url
               << " HTTP/" << _parser.http_major << '.' << _parser.http_minor;
        } else {
            os << "[HTTP RESPONSE @" << base::my_ip_cstr() << "]\n< HTTP/" << _parser.http_major
               << '.' << _parser.http_minor << ' ' << _parser.status_code << ' '
               << HttpReasonPhrase(_parser.status_code);
        }
    }
    std::ostream& os = *_vmsgbuilder;
    if (is_new_value) {
        os << "\n< " << _cur_header << ": ";
        _vvalue_redacted = IsCredentialHttpHeader(_cur_header);
        if (_vvalue_redacted) {
            os << RedactedHttpHeaderValue();
        }
    }
    if (!_vvalue_redacted) {
        os.write(data, static_cast<std::streamsize>(length));
    }
}

void HttpMessage::VerboseBody(const char* data, size_t length) {
    std::ostream& os = *_vmsgbuilder;
    if (stage() != HTTP_ON_BODY) {
        os << "\n<\n";
        if (_read_body_progressively && _header.status_code() == HTTP_STATUS_OK) {
            LOG(INFO) << '\n' << _vmsgbuilder->buf();
            delete _vmsgbuilder;
            _vmsgbuilder = nullptr;
            return;
        }
    }
    const size_t limit = VerboseBodyLimit();
    if (_vbodylen < limit) {
        os.write(data, static_cast<std::streamsize>(std::min(length, limit - _vbodylen)));
    }
    _vbodylen += length;
}

void HttpMessage::CloseVerboseTrace() {
    const size_t copied = std::min(_vbodylen, VerboseBodyLimit());
    if (_vbodylen > copied) {
        *_vmsgbuilder << "\n<skipped " << (_vbodylen - copied) << " bytes>";
    }
    LOG(INFO) << '\n' << _vmsgbuilder->buf();
    delete _vmsgbuilder;
    _vmsgbuilder = nullptr;
}

void SerializeHttpRequest(base::IOBuf* request, HttpHeader* h, const base::EndPoint& remote_side,
                          const base::IOBuf* content, bool send_user_info_credentials) {
    base::IOBufBuilder os;
    os << HttpMethod2Str(h->method()) << ' ';
    h->uri().PrintWithoutHost(os);
    os << " HTTP/" << h->major_version() << '.' << h->minor_version() << "\r\n";
    const bool carries_body = h->method() != HTTP_METHOD_GET ||
                              FLAGS_serialize_http_request_allow_get_method_to_carry_body;
    if (carries_body) {
        h->RemoveHeader("Content-Length");
        os << "Content-Length: " << (content != nullptr ? content->length() : 0) << "\r\n";
    }
    if (h->GetHeader("host") == nullptr) {
        std::string host;
        const URI& uri = h->uri();
        if (!uri.host().empty()) {
            host = uri.host();
            if (uri.port() >= 0) {
                host.push_back(':');
                host.append(std::to_string(uri.port()));
            }
        } else if (remote_side.port != 0) {
            host = base::endpoint2str(remote_side).c_str();
        }
        WriteField(os, "Host", host);
    }
    if (!h->content_type().empty()) {
        WriteField(os, "Content-Type", h->content_type());
    }
    for (HttpHeader::HeaderIterator it = h->HeaderBegin(); it != h->HeaderEnd(); ++it) {
        WriteField(os, it->first, it->second);
    }
    if (h->GetHeader("Accept") == nullptr) {
        os << "Accept: */*\r\n";
    }
    if (h->GetHeader("User-Agent") == nullptr) {
        os << "User-Agent: zelno-rpc/1.0 curl/7.0\r\n";
    }
    const std::string& user_info = h->uri().user_info();
    if (send_user_info_credentials && !user_info.empty() &&
        h->GetHeader("Authorization") == nullptr) {
        std::string encoded;
        base::Base64Encode(user_info, &encoded);
        os << "Authorization: Basic " << encoded << "\r\n";
    }
    os << "\r\n";
    os.move_to(*request);
    if (carries_body && content != nullptr) {
        request->append(*content);
    }
}

void SerializeHttpResponse(base::IOBuf* response, HttpHeader* h, base::IOBuf* content) {
    base::IOBufBuilder os;
    os << "HTTP/" << h->major_version() << '.' << h->minor_version() << ' ' << h->status_code()
       << ' ' << h->reason_phrase() << "\r\n";
    if (content != nullptr) {
        h->RemoveHeader("Content-Length");
        os << "Content-Length: " << content->length() << "\r\n";
    }
    if (!h->content_type().empty()) {
        WriteField(os, "Content-Type", h->content_type());
    }
    const bool splits_every_field = FLAGS_http_response_allow_multiple_duplicate_headers;
    const bool splits_cookies = FLAGS_http_response_allow_multiple_set_cookies;
    for (HttpHeader::HeaderIterator it = h->HeaderBegin(); it != h->HeaderEnd(); ++it) {
        if (splits_every_field ||
            (splits_cookies && strcasecmp(it->first.c_str(), "set-cookie") == 0)) {
            std::vector<std::string> pieces;
            base::SplitStringUsingSubstr(it->second, DUPLICATE_HEADER_KEY_SEPARATOR, &pieces);
            for (const std::string& piece : pieces) {
                WriteField(os, it->first, piece);
            }
        } else {
            WriteField(os, it->first, it->second);
        }
    }
    os << "\r\n";
    os.move_to(*response);
    if (content != nullptr) {
        response->append(content->movable());
    }
}

}  // namespace rpc
}  // namespace zelno
