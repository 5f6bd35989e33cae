// The messages of a memcache call over the memcached binary protocol: MemcacheRequest, a batch of
// commands sent back to back on one connection, and MemcacheResponse, their replies popped one by
// one in the order the commands were added.
//
// Both are unreflectable protobuf messages (zelno-rpc/details/unreflectable_message.h): the
// memcache protocol recognises them by type identity, sends the request's buffer unchanged and
// fills the response's buffer with the replies. Each is used by one thread at a time.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/iobuf.h"
#include "base/strings/slice.h"
#include "zelno-rpc/details/unreflectable_message.h"

namespace zelno {
namespace rpc {

// Every builder appends one complete binary request (head, extras, key, value; keys and values are
// copied) and returns true, or appends nothing and returns false: when memory runs out, when the
// key is longer than 65535 bytes or the body (extras, key and value) longer than 4294967295
// bytes, which the head cannot express (both logged at ERROR), and for Append and Prepend with an
// empty value (logged at ERROR). Store commands send cas_value in the head; 0 matches any value.
// Append and Prepend keep the item's flags and expiry: their flags and exptime are not sent, since
// the protocol refuses extras on those commands.
class MemcacheRequest : public UnreflectableMessage<MemcacheRequest> {
public:
    MemcacheRequest() : _pipelined_count(0) {}
    MemcacheRequest(const MemcacheRequest& other);
    MemcacheRequest& operator=(const MemcacheRequest& other);
    ~MemcacheRequest() override;

    bool Get(const base::Slice& key);
    bool Set(const base::Slice& key, const base::Slice& value, uint32_t flags, uint32_t exptime,
             uint64_t cas_value);
    bool Add(const base::Slice& key, const base::Slice& value, uint32_t flags, uint32_t exptime,
             uint64_t cas_value);
    bool Replace(const base::Slice& key, const base::Slice& value, uint32_t flags,
                 uint32_t exptime, uint64_t cas_value);
    bool Append(const base::Slice& key, const base::Slice& value, uint32_t flags, uint32_t exptime,
                uint64_t cas_value);
    bool Prepend(const base::Slice& key, const base::Slice& value, uint32_t flags,
                 uint32_t exptime, uint64_t cas_value);
    bool Delete(const base::Slice& key);
    // timeout 0 flushes at once and sends no extras.
    bool Flush(uint32_t timeout);
    bool Increment(const base::Slice& key, uint64_t delta, uint64_t initial_value,
                   uint32_t exptime);
    bool Decrement(const base::Slice& key, uint64_t delta, uint64_t initial_value,
                   uint32_t exptime);
    bool Touch(const base::Slice& key, uint32_t exptime);
    bool Version();

    // Commands appended: the number of replies to expect.
    int pipelined_count() const { return _pipelined_count; }
    const base::IOBuf& raw_buffer() const { return _buf; }
    base::IOBuf& raw_buffer() { return _buf; }

    void Clear() override;
    using UnreflectableMessage<MemcacheRequest>::MergeFrom;
    // Appends from's commands after ours (blocks shared). Not into itself (a failed check).
    void MergeFrom(const MemcacheRequest& from) override;

private:
    bool GetOrDelete(uint8_t command, const base::Slice& key);
    bool Store(uint8_t command, const base::Slice& key, const base::Slice& value, uint32_t flags,
               uint32_t exptime, uint64_t cas_value);
    bool Counter(uint8_t command, const base::Slice& key, uint64_t delta, uint64_t initial_value,
                 uint32_t exptime);
    // Appends head + extras (extras_length bytes after the head in `head`), key and value as one
    // command, or nothing.
    bool AppendCommand(const void* head, size_t extras_length, const base::Slice& key,
                       const base::Slice& value);

    int32_t _pipelined_count;
    base::IOBuf _buf;
};

// The replies not yet popped, each a 24-byte policy::MemcacheResponseHeader in host byte order
// followed by its body as received. Every Pop* reads the first reply, which must answer the
// command it names; it returns true and removes the reply, or returns false with the reason in
// LastError(). A reply that is incomplete, answers another command or is inconsistent (a body
// shorter than its extras and key, a counter value that is not 8 bytes) stays where it is; a reply
// carrying a server error is removed, and the server's text becomes LastError().
class MemcacheResponse : public UnreflectableMessage<MemcacheResponse> {
public:
    enum Status {
        STATUS_SUCCESS = 0x00,
        STATUS_KEY_ENOENT = 0x01,
        STATUS_KEY_EEXISTS = 0x02,
        STATUS_E2BIG = 0x03,
        STATUS_EINVAL = 0x04,
        STATUS_NOT_STORED = 0x05,
        STATUS_DELTA_BADVAL = 0x06,
        STATUS_AUTH_ERROR = 0x20,
        STATUS_AUTH_CONTINUE = 0x21,
        STATUS_UNKNOWN_COMMAND = 0x81,
        STATUS_ENOMEM = 0x82,
    };

    MemcacheResponse() = default;
    MemcacheResponse(const MemcacheResponse& other);
    MemcacheResponse& operator=(const MemcacheResponse& other);
    ~MemcacheResponse() override;

    // Null outputs are skipped (the value is removed all the same).
    bool PopGet(base::IOBuf* value, uint32_t* flags, uint64_t* cas_value);
    // value must not be null.
    bool PopGet(std::string* value, uint32_t* flags, uint64_t* cas_value);
    bool PopSet(uint64_t* cas_value);
    bool PopAdd(uint64_t* cas_value);
    bool PopReplace(uint64_t* cas_value);
    bool PopAppend(uint64_t* cas_value);
    bool PopPrepend(uint64_t* cas_value);
    bool PopDelete();
    bool PopFlush();
    // new_value must not be null.
    bool PopIncrement(uint64_t* new_value, uint64_t* cas_value);
    bool PopDecrement(uint64_t* new_value, uint64_t* cas_value);
    bool PopTouch();
    bool PopVersion(std::string* version);

    const std::string& LastError() const { return _err; }
    const base::IOBuf& raw_buffer() const { return _buf; }
    base::IOBuf& raw_buffer() { return _buf; }

    // The text of a status: "SUCCESS", "The key does not exist", ...; "Unknown status" for a
    // code not listed above.
    static const char* status_str(Status status);

    // Empties the replies and the last error.
    void Clear() override;
    using UnreflectableMessage<MemcacheResponse>::MergeFrom;
    // Takes from's last error and appends its replies after ours. Not into itself (a failed check).
    void MergeFrom(const MemcacheResponse& from) override;

private:
    struct ReplyHead;
    // The head of the first reply when the whole reply is there and answers `command`; otherwise
    // false with _err set (`mismatch` for another command, `incomplete` or the size message for
    // a reply not yet complete).
    bool PeekReply(uint8_t command, const char* mismatch, const char* incomplete, ReplyHead* head);
    // The common start of every pop but PopGet: PeekReply, then the checks of a reply that has
    // no extras and no key (logged under `kind` unless it is null), a value size that is not
    // negative, and a server error, which is taken with its text. True for a success reply, which
    // is still in place.
    bool BeginPop(uint8_t command, const char* kind, const char* mismatch, const char* incomplete,
                  ReplyHead* head);
    bool PopStore(uint8_t command, uint64_t* cas_value);
    bool PopCounter(uint8_t command, uint64_t* new_value, uint64_t* cas_value);
    // Removes the head, extras and key of the first reply and moves its value into _err.
    void PopServerError(const ReplyHead& head);

    std::string _err;
    base::IOBuf _buf;
};

}  // namespace rpc
}  // namespace zelno
