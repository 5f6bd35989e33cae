// zelno::rpc::HttpMessage: the receiving state of one HTTP/1.x message. It drives http-parser
// over the bytes of a connection, fills an HttpHeader from the start line and the header fields,
// and takes the body either whole, into an IOBuf, or progressively, handing it piece by piece to
// a ProgressiveReader installed at any time. The http protocol's per-message context derives
// from it; the HTTP/2 stream context reuses its body path (OnBody, OnMessageComplete).
//
// Beside it: SerializeHttpRequest and SerializeHttpResponse, which write outgoing messages.
//
// Threads: the parse calls and the body path run in the one thread that reads the connection;
// SetBodyReader may be called from any thread at any time. Reader callbacks are never made with
// the body lock held, never concurrently, and always in order.
//
// Flags (read at every use): http_verbose, http_verbose_max_body_length, http_max_body_size,
// http_on_read_one_part_when_chunk_complete, http_message_set_body_reader_max_try,
// http_response_allow_multiple_set_cookies, http_response_allow_multiple_duplicate_headers and
// serialize_http_request_allow_get_method_to_carry_body.

#pragma once

#include <http_parser.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "base/iobuf_builder.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/progressive_reader.h"

namespace zelno {
namespace rpc {

DECLARE_bool(http_verbose);  // defined by the connection layer, which prints TLS sessions with it
DECLARE_int32(http_verbose_max_body_length);
DECLARE_int64(http_max_body_size);
DECLARE_bool(http_response_allow_multiple_set_cookies);
DECLARE_bool(http_response_allow_multiple_duplicate_headers);

// Joins repeated values of a field that are to stay separate lines when written out.
extern const std::string DUPLICATE_HEADER_KEY_SEPARATOR;

// The last parser callback seen.
enum HttpParserStage : int32_t {
    HTTP_ON_MESSAGE_BEGIN = 0,
    HTTP_ON_URL = 1,
    HTTP_ON_STATUS = 2,
    HTTP_ON_HEADER_FIELD = 3,
    HTTP_ON_HEADER_VALUE = 4,
    HTTP_ON_HEADERS_COMPLETE = 5,
    HTTP_ON_BODY = 6,
    HTTP_ON_MESSAGE_COMPLETE = 7,
};

class HttpMessage {
public:
    // One parser that accepts a request or a response. With read_body_progressively the body
    // goes to the reader of SetBodyReader; bytes that come before it are buffered, up to the
    // connection layer's limit of unwritten bytes, and the parsing then waits for the reader.
    explicit HttpMessage(bool read_body_progressively = false);
    // A reader still installed gets OnEndOfMessage(ECONNRESET, "The socket was broken").
    virtual ~HttpMessage();

    HttpMessage(const HttpMessage&) = delete;
    HttpMessage& operator=(const HttpMessage&) = delete;

    // Feeds bytes to the parser; the bytes consumed, or -1 on a malformed message (logged at
    // verbose level 99) or on bytes offered after the message completed (logged at ERROR). The
    // parser stops at the end of the message: bytes after it are not consumed. No bytes tells the
    // parser that the connection ended (a body that runs to the end of the connection completes).
    ssize_t ParseFromArray(const char* data, size_t length);
    // The same over the blocks of `buf`, in order; an empty buffer gives 0.
    ssize_t ParseFromIOBuf(const base::IOBuf& buf);

    bool Completed() const { return stage() == HTTP_ON_MESSAGE_COMPLETE; }
    HttpParserStage stage() const { return _stage.load(std::memory_order_relaxed); }

    HttpHeader& header() { return _header; }
    const HttpHeader& header() const { return _header; }
    // The whole body; in progressive mode the bytes still waiting for a reader.
    const base::IOBuf& body() const { return _body; }
    base::IOBuf& body() { return _body; }
    // Bytes consumed by the successful parse calls.
    size_t parsed_length() const { return _parsed_length; }
    const http_parser& parser() const { return _parser; }
    bool read_body_progressively() const { return _read_body_progressively; }

    // Installs the reader of a progressive body; `r` is not owned and must stay valid until its
    // OnEndOfMessage (which the destructor makes when the message goes first). The reader first
    // gets what was buffered, then every later byte, then OnEndOfMessage. Without progressive
    // reading, or when a reader is installed already, `r` gets OnEndOfMessage with code 1 at once
    // and nothing is installed. Installed after the message completed, `r` gets the whole body
    // and the end at once and is not kept.
    void SetBodyReader(ProgressiveReader* r);

    // The body path, shared with the HTTP/2 stream context: 0, or -1 to fail the message.
    int OnBody(const char* data, size_t length);
    int OnMessageComplete();
    // The size of the chunk whose bytes come next.
    int OnChunkHeader(uint64_t chunk_size);

private:
    struct ParserCallbacks;
    friend struct ParserCallbacks;

    int OnMessageBegin();
    int OnUrl(const char* data, size_t length);
    int OnStatus();
    int OnHeaderField(const char* data, size_t length);
    int OnHeaderValue(const char* data, size_t length);
    int OnHeadersComplete();

    // Chunk mode: http_on_read_one_part_when_chunk_complete is on and the message is chunked.
    bool is_chunk_mode() const;
    // Adds body bytes to _chunk_buffer and passes each chunk it completes to `deliver`.
    template <typename Deliver>
    base::Status GatherChunk(const char* data, size_t length, Deliver deliver);
    // Hands what _body holds to the installed reader. Called with the lock held; returns with it
    // released. 0, or -1 after ending the reader with its failure.
    int UnlockAndFlushToBodyReader(std::unique_lock<base::Mutex>& lock);
    // Uninstalls `reader`, which refused a part with `st`, and ends it with that status. Called
    // without the lock; returns -1.
    int EndRefusingReader(std::unique_lock<base::Mutex>& lock, ProgressiveReader* reader,
                          const base::Status& st);

    void VerboseHeaderValue(const char* data, size_t length, bool is_new_value);
    void VerboseBody(const char* data, size_t length);
    void CloseVerboseTrace();

    size_t _parsed_length;
    std::atomic<HttpParserStage> _stage;
    std::string _url;
    HttpHeader _header;
    const bool _read_body_progressively;
    // Guards _body_reader, _body, _unwritten_complete_chunks_size and, in progressive mode, the
    // move to the complete stage.
    base::Mutex _body_mutex;
    ProgressiveReader* _body_reader;
    base::IOBuf _body;
    std::vector<size_t> _unwritten_complete_chunks_size;
    http_parser _parser;
    std::string _cur_header;
    std::string* _cur_value;
    uint64_t _chunk_size;
    std::string _chunk_buffer;
    bool _transfer_encoding_chunked;
    // The verbose trace being built (http_verbose), owned; null when none is open.
    base::IOBufBuilder* _vmsgbuilder;
    size_t _vbodylen;
    // The field whose value the trace is writing is a credential: its bytes are left out.
    bool _vvalue_redacted;
};

// Replaces *request with an HTTP/1.x request for `h`: the request line, Content-Length (not for
// GET unless serialize_http_request_allow_get_method_to_carry_body; an existing field of that
// name is dropped), Host (the URI's host and port, else `remote_side` when its port is not 0),
// Content-Type, every field, Accept and User-Agent defaults, and the body `content` (shared, may be
// null). Basic credentials from the URI's user information are written as Authorization only
// when `send_user_info_credentials` is set and the header has no Authorization field: a caller
// sets it only for TLS connections. Fields whose name or value holds a line break are left out
// (logged at ERROR), so a value can never start a line of its own.
void SerializeHttpRequest(base::IOBuf* request, HttpHeader* h, const base::EndPoint& remote_side,
                          const base::IOBuf* content, bool send_user_info_credentials = false);

// Replaces *response with an HTTP/1.x response for `h`: the status line with the reason phrase,
// Content-Length when `content` is not null (an existing field of that name is dropped),
// Content-Type, every field, and the body moved out of *content (left empty). Values holding
// DUPLICATE_HEADER_KEY_SEPARATOR are written as several lines when the duplicate-header flags ask
// for it. Fields whose name or value holds a line break are left out (logged at ERROR).
void SerializeHttpResponse(base::IOBuf* response, HttpHeader* h, base::IOBuf* content);

}  // namespace rpc
}  // namespace zelno
