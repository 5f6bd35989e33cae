// The messages of a redis call: RedisRequest, a batch of commands sent back to back on one
// connection, and RedisResponse, their replies in order, parsed as bytes arrive.
//
// Both are unreflectable protobuf messages (zelno-rpc/details/unreflectable_message.h): they go
// through channels and controllers as messages, and the redis protocol recognises them by type
// identity and moves their bytes itself. Each is used by one thread at a time.

#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <ostream>

#include <gflags/gflags_declare.h>

#include "base/arena.h"
#include "base/iobuf.h"
#include "base/status.h"
#include "base/strings/string_piece.h"
#include "zelno-rpc/details/unreflectable_message.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/redis_reply.h"

namespace zelno {
namespace rpc {

// Print a request's CRLFs as one space instead of the four characters \r\n. Read on every Print.
DECLARE_bool(redis_verbose_crlf2space);

// Commands are added with the encoders of zelno-rpc/redis_command.h. The first command that fails
// to encode poisons the request: it adds nothing, every later Add* returns false and
// serialization refuses, so a partly encoded batch is never sent; Clear() is the only way back.
// Copies share the encoded bytes.
class RedisRequest : public UnreflectableMessage<RedisRequest> {
public:
    RedisRequest() : _ncommand(0), _has_error(false) {}
    RedisRequest(const RedisRequest& other);
    RedisRequest& operator=(const RedisRequest& other);
    ~RedisRequest() override;

    // Each encodes one command and returns true, or, on failure or when the request is already
    // poisoned, false (the failure is logged as a failed check with the encoder's message).
    bool AddCommand(const base::StringPiece& command);
    bool AddCommandWithArgs(const char* fmt, ...);
    bool AddCommandV(const char* fmt, va_list args);
    bool AddCommandByComponents(const base::StringPiece* components, size_t n);

    // Commands added successfully: the number of replies to expect.
    int command_size() const { return _ncommand; }
    bool has_error() const { return _has_error; }

    // Replaces *buf with the encoded commands (blocks shared, no byte copied). False, with *buf
    // untouched, for a poisoned request.
    bool SerializeTo(base::IOBuf* buf) const;

    // The wire text, each CRLF shown as \r\n (or a space, see redis_verbose_crlf2space), then
    // "[ERROR]" when poisoned. The arguments of AUTH and HELLO are shown as "<redacted>", their
    // lengths as "$?", so that no password reaches a log.
    void Print(std::ostream& os) const;

    void Clear() override;
    using UnreflectableMessage<RedisRequest>::MergeFrom;
    // Appends from's commands after ours (blocks shared) and takes over its poison. Merging a
    // request into itself is not supported (a failed check).
    void MergeFrom(const RedisRequest& from) override;

private:
    bool AddCommandResult(const base::Status& status);

    int32_t _ncommand;
    bool _has_error;
    base::IOBuf _buf;  // exactly _ncommand complete commands
};

// Replies live in an arena owned by the response: clearing or destroying the response frees them
// all at once, so a RedisReply taken from it must not outlive it.
class RedisResponse : public UnreflectableMessage<RedisResponse> {
public:
    RedisResponse();
    // An empty response merged with other: the replies are copied into this response's arena.
    RedisResponse(const RedisResponse& other);
    RedisResponse& operator=(const RedisResponse& other);
    ~RedisResponse() override;

    // Complete replies.
    int reply_size() const { return _nreply; }
    // Reply `index` (below reply_size()); a nil reply for any other index.
    const RedisReply& reply(int index) const;

    // Parses replies from the front of buf until reply_count are complete; the first reply is
    // parsed whatever reply_count says. Pass the same count on every call for one response, and
    // call again with more bytes after PARSE_ERROR_NOT_ENOUGH_DATA: complete replies are never
    // parsed again; pass the same buffer too, grown at its end (the response remembers how large
    // it must grow before parsing can go on). Any other error than that one means the bytes can
    // never make a response (see RedisReply::ConsumePartialIOBuf); the buffer then stays where
    // parsing stopped.
    ParseError ConsumePartialIOBuf(base::IOBuf& buf, int reply_count);

    void Clear() override;
    void Swap(RedisResponse* other);
    using UnreflectableMessage<RedisResponse>::MergeFrom;
    // Appends deep copies of from's replies after ours. Merging a response into itself is not
    // supported (a failed check).
    void MergeFrom(const RedisResponse& from) override;

private:
    RedisReply _first_reply;
    RedisReply* _other_replies;  // replies 1 .. in _arena; null until more than one is expected
    base::Arena _arena;          // every long text and every array of this response
    int32_t _nreply;
    int32_t _cached_size_;       // input bytes consumed by the complete replies
    size_t _wanted_size;         // the input cannot make progress before it holds this many bytes
};

std::ostream& operator<<(std::ostream& os, const RedisRequest& request);
// "<empty response>", the one reply, or the replies in brackets separated by ", ".
std::ostream& operator<<(std::ostream& os, const RedisResponse& response);

}  // namespace rpc
}  // namespace zelno
