#include "zelno-rpc/memcache.h"

#include <endian.h>
#include <string.h>

#include "base/logging.h"
#include "base/strings/string_printf.h"
#include "zelno-rpc/policy/memcache_binary_header.h"

namespace zelno {
namespace rpc {

using policy::MemcacheRequestHeader;
using policy::MemcacheResponseHeader;

namespace {

const size_t kHeadSize = sizeof(MemcacheRequestHeader);
const uint64_t kMaxKeyLength = UINT16_MAX;
const uint64_t kMaxBodyLength = UINT32_MAX;

// A request head in wire byte order for a body of extras, key and value.
void FillRequestHead(MemcacheRequestHeader* head, uint8_t command, size_t key_length,
                     size_t extras_length, size_t value_length, uint64_t cas_value) {
    head->magic = policy::MC_MAGIC_REQUEST;
    head->command = command;
    head->key_length = htobe16(static_cast<uint16_t>(key_length));
    head->extras_length = static_cast<uint8_t>(extras_length);
    head->data_type = policy::MC_BINARY_RAW_BYTES;
    head->vbucket_id = 0;
    head->total_body_length =
        htobe32(static_cast<uint32_t>(extras_length + key_length + value_length));
    head->opaque = 0;
    head->cas_value = htobe64(cas_value);
}

void PutBigEndian32(char* out, uint32_t value) {
    value = htobe32(value);
    memcpy(out, &value, sizeof(value));
}

void PutBigEndian64(char* out, uint64_t value) {
    value = htobe64(value);
    memcpy(out, &value, sizeof(value));
}

// Whether a command of this key and body fits the head's fields; logs why not.
bool FitsHead(const base::Slice& key, size_t extras_length, size_t value_length) {
    if (key.size() > kMaxKeyLength) {
        LOG(ERROR) << "Key of a memcache command is " << key.size()
                   << " bytes, more than the protocol's " << kMaxKeyLength;
        return false;
    }
    const uint64_t body = static_cast<uint64_t>(extras_length) + key.size() + value_length;
    if (body > kMaxBodyLength) {
        LOG(ERROR) << "Body of a memcache command is " << body << " bytes, more than the protocol's "
                   << kMaxBodyLength;
        return false;
    }
    return true;
}

}  // namespace

// ---- MemcacheRequest ----

MemcacheRequest::MemcacheRequest(const MemcacheRequest& other)
    : UnreflectableMessage<MemcacheRequest>(other),
      _pipelined_count(other._pipelined_count),
      _buf(other._buf) {}

MemcacheRequest& MemcacheRequest::operator=(const MemcacheRequest& other) {
    if (this != &other) {
        _pipelined_count = other._pipelined_count;
        _buf = other._buf;
    }
    return *this;
}

MemcacheRequest::~MemcacheRequest() {}

bool MemcacheRequest::AppendCommand(const void* head, size_t extras_length,
                                    const base::Slice& key, const base::Slice& value) {
    base::IOBuf command;
    if (command.append(head, kHeadSize + extras_length) != 0 ||
        (!key.empty() && command.append(key.data(), key.size()) != 0) ||
        (!value.empty() && command.append(value.data(), value.size()) != 0)) {
        return false;
    }
    _buf.append(command);
    ++_pipelined_count;
    return true;
}

bool MemcacheRequest::GetOrDelete(uint8_t command, const base::Slice& key) {
    if (!FitsHead(key, 0, 0)) {
        return false;
    }
    MemcacheRequestHeader head;
    FillRequestHead(&head, command, key.size(), 0, 0, 0);
    return AppendCommand(&head, 0, key, base::Slice());
}

bool MemcacheRequest::Store(uint8_t command, const base::Slice& key, const base::Slice& value,
                            uint32_t flags, uint32_t exptime, uint64_t cas_value) {
    // Appending and prepending keep the item's flags and expiry: the protocol refuses extras there.
    const bool has_extras =
        command != policy::MC_BINARY_APPEND && command != policy::MC_BINARY_PREPEND;
    const size_t extras = has_extras ? 8 : 0;
    if (!FitsHead(key, extras, value.size())) {
        return false;
    }
    char head[kHeadSize + 8];
    MemcacheRequestHeader header;
    FillRequestHead(&header, command, key.size(), extras, value.size(), cas_value);
    memcpy(head, &header, kHeadSize);
    PutBigEndian32(head + kHeadSize, flags);
    PutBigEndian32(head + kHeadSize + 4, exptime);
    return AppendCommand(head, extras, key, value);
}

bool MemcacheRequest::Counter(uint8_t command, const base::Slice& key, uint64_t delta,
                              uint64_t initial_value, uint32_t exptime) {
    const size_t kExtras = 20;
    if (!FitsHead(key, kExtras, 0)) {
        return false;
    }
    char head[kHeadSize + kExtras];
    MemcacheRequestHeader header;
    FillRequestHead(&header, command, key.size(), kExtras, 0, 0);
    memcpy(head, &header, kHeadSize);
    PutBigEndian64(head + kHeadSize, delta);
    PutBigEndian64(head + kHeadSize + 8, initial_value);
    PutBigEndian32(head + kHeadSize + 16, exptime);
    return AppendCommand(head, kExtras, key, base::Slice());
}

bool MemcacheRequest::Get(const base::Slice& key) {
    return GetOrDelete(policy::MC_BINARY_GET, key);
}

bool MemcacheRequest::Delete(const base::Slice& key) {
    return GetOrDelete(policy::MC_BINARY_DELETE, key);
}

bool MemcacheRequest::Set(const base::Slice& key, const base::Slice& value, uint32_t flags,
                          uint32_t exptime, uint64_t cas_value) {
    return Store(policy::MC_BINARY_SET, key, value, flags, exptime, cas_value);
}

bool MemcacheRequest::Add(const base::Slice& key, const base::Slice& value, uint32_t flags,
                          uint32_t exptime, uint64_t cas_value) {
    return Store(policy::MC_BINARY_ADD, key, value, flags, exptime, cas_value);
}

bool MemcacheRequest::Replace(const base::Slice& key, const base::Slice& value, uint32_t flags,
                              uint32_t exptime, uint64_t cas_value) {
    return Store(policy::MC_BINARY_REPLACE, key, value, flags, exptime, cas_value);
}

bool MemcacheRequest::Append(const base::Slice& key, const base::Slice& value, uint32_t flags,
                             uint32_t exptime, uint64_t cas_value) {
    if (value.empty()) {
        LOG(ERROR) << "value to append must be non-empty";
        return false;
    }
    return Store(policy::MC_BINARY_APPEND, key, value, flags, exptime, cas_value);
}

bool MemcacheRequest::Prepend(const base::Slice& key, const base::Slice& value, uint32_t flags,
                              uint32_t exptime, uint64_t cas_value) {
    if (value.empty()) {
        LOG(ERROR) << "value to prepend must be non-empty";
        return false;
    }
    return Store(policy::MC_BINARY_PREPEND, key, value, flags, exptime, cas_value);
}

bool MemcacheRequest::Flush(uint32_t timeout) {
    char head[kHeadSize + 4];
    const size_t extras = timeout != 0 ? 4 : 0;
    MemcacheRequestHeader header;
    FillRequestHead(&header, policy::MC_BINARY_FLUSH, 0, extras, 0, 0);
    memcpy(head, &header, kHeadSize);
    PutBigEndian32(head + kHeadSize, timeout);
    return AppendCommand(head, extras, base::Slice(), base::Slice());
}

bool MemcacheRequest::Increment(const base::Slice& key, uint64_t delta, uint64_t initial_value,
                                uint32_t exptime) {
    return Counter(policy::MC_BINARY_INCREMENT, key, delta, initial_value, exptime);
}

bool MemcacheRequest::Decrement(const base::Slice& key, uint64_t delta, uint64_t initial_value,
                                uint32_t exptime) {
    return Counter(policy::MC_BINARY_DECREMENT, key, delta, initial_value, exptime);
}

bool MemcacheRequest::Touch(const base::Slice& key, uint32_t exptime) {
    const size_t kExtras = 4;
    if (!FitsHead(key, kExtras, 0)) {
        return false;
    }
    char head[kHeadSize + kExtras];
    MemcacheRequestHeader header;
    FillRequestHead(&header, policy::MC_BINARY_TOUCH, key.size(), kExtras, 0, 0);
    memcpy(head, &header, kHeadSize);
    PutBigEndian32(head + kHeadSize, exptime);
    return AppendCommand(head, kExtras, key, base::Slice());
}

bool MemcacheRequest::Version() {
    MemcacheRequestHeader head;
    FillRequestHead(&head, policy::MC_BINARY_VERSION, 0, 0, 0, 0);
    return AppendCommand(&head, 0, base::Slice(), base::Slice());
}

void MemcacheRequest::Clear() {
    _buf.clear();
    _pipelined_count = 0;
}

void MemcacheRequest::MergeFrom(const MemcacheRequest& from) {
    CHECK(&from != this);
    if (&from == this) {
        return;
    }
    _buf.append(from._buf);
    _pipelined_count += from._pipelined_count;
}

// ---- MemcacheResponse ----

struct MemcacheResponse::ReplyHead {
    MemcacheResponseHeader header;
    // total_body_length - extras_length - key_length: negative for an inconsistent head.
    int64_t value_size;
};

MemcacheResponse::MemcacheResponse(const MemcacheResponse& other)
    : UnreflectableMessage<MemcacheResponse>(other), _err(other._err), _buf(other._buf) {}

MemcacheResponse& MemcacheResponse::operator=(const MemcacheResponse& other) {
    if (this != &other) {
        _err = other._err;
        _buf = other._buf;
    }
    return *this;
}

MemcacheResponse::~MemcacheResponse() {}

const char* MemcacheResponse::status_str(Status status) {
    switch (status) {
    case STATUS_SUCCESS:
        return "SUCCESS";
    case STATUS_KEY_ENOENT:
        return "The key does not exist";
    case STATUS_KEY_EEXISTS:
        return "The key exists";
    case STATUS_E2BIG:
        return "Arg list is too long";
    case STATUS_EINVAL:
        return "Invalid argument";
    case STATUS_NOT_STORED:
        return "Not stored";
    case STATUS_DELTA_BADVAL:
        return "Bad delta";
    case STATUS_AUTH_ERROR:
        return "authentication error";
    case STATUS_AUTH_CONTINUE:
        return "authentication continue";
    case STATUS_UNKNOWN_COMMAND:
        return "Unknown command";
    case STATUS_ENOMEM:
        return "Out of memory";
    }
    return "Unknown status";
}

bool MemcacheResponse::PeekReply(uint8_t command, const char* mismatch, const char* incomplete,
                                 ReplyHead* head) {
    if (_buf.size() < kHeadSize) {
        _err = "buffer is too small to contain a header";
        return false;
    }
    MemcacheResponseHeader& header = head->header;
    _buf.copy_to(&header, kHeadSize);
    if (header.command != command) {
        _err = mismatch;
        return false;
    }
    if (_buf.size() < kHeadSize + static_cast<uint64_t>(header.total_body_length)) {
        if (incomplete != nullptr) {
            _err = incomplete;
        } else {
            base::SStringPrintf(&_err, "response=%u < header=%u + body=%u",
                                static_cast<unsigned>(_buf.size()), static_cast<unsigned>(kHeadSize),
                                header.total_body_length);
        }
        return false;
    }
    head->value_size = static_cast<int64_t>(header.total_body_length) - header.extras_length -
                       header.key_length;
    return true;
}

bool MemcacheResponse::BeginPop(uint8_t command, const char* kind, const char* mismatch,
                                const char* incomplete, ReplyHead* head) {
    if (!PeekReply(command, mismatch, incomplete, head)) {
        return false;
    }
    if (kind != nullptr) {
        LOG_IF(ERROR, head->header.extras_length != 0) << kind << " response must not have flags";
        LOG_IF(ERROR, head->header.key_length != 0) << kind << " response must not have key";
    }
    if (head->value_size < 0) {
        base::SStringPrintf(&_err, "value_size=%d is negative", static_cast<int>(head->value_size));
        return false;
    }
    if (head->header.status != STATUS_SUCCESS) {
        PopServerError(*head);
        return false;
    }
    return true;
}

void MemcacheResponse::PopServerError(const ReplyHead& head) {
    _buf.pop_front(kHeadSize + head.header.extras_length + head.header.key_length);
    _err.clear();
    _buf.cutn(&_err, static_cast<size_t>(head.value_size));
}

bool MemcacheResponse::PopGet(base::IOBuf* value, uint32_t* flags, uint64_t* cas_value) {
    ReplyHead head;
    if (!PeekReply(policy::MC_BINARY_GET, "not a GET response", nullptr, &head)) {
        return false;
    }
    const MemcacheResponseHeader& header = head.header;
    if (header.status != STATUS_SUCCESS) {
        LOG_IF(ERROR, header.extras_length != 0) << "GET response must not have flags";
        LOG_IF(ERROR, header.key_length != 0) << "GET response must not have key";
        if (head.value_size < 0) {
            base::SStringPrintf(&_err, "value_size=%d is non-negative",
                                static_cast<int>(head.value_size));
            return false;
        }
        PopServerError(head);
        return false;
    }
    if (header.extras_length != 4) {
        base::SStringPrintf(&_err, "GET response must have flags as extras, actual length=%u",
                            static_cast<unsigned>(header.extras_length));
        return false;
    }
    if (header.key_length != 0) {
        _err = "GET response must not have key";
        return false;
    }
    if (head.value_size < 0) {
        base::SStringPrintf(&_err, "value_size=%d is non-negative",
                            static_cast<int>(head.value_size));
        return false;
    }
    _buf.pop_front(kHeadSize);
    uint32_t raw_flags = 0;
    _buf.cutn(&raw_flags, sizeof(raw_flags));
    if (flags != nullptr) {
        *flags = be32toh(raw_flags);
    }
    if (value != nullptr) {
        value->clear();
        _buf.cutn(value, static_cast<size_t>(head.value_size));
    } else {
        _buf.pop_front(static_cast<size_t>(head.value_size));
    }
    if (cas_value != nullptr) {
        *cas_value = header.cas_value;
    }
    _err.clear();
    return true;
}

bool MemcacheResponse::PopGet(std::string* value, uint32_t* flags, uint64_t* cas_value) {
    base::IOBuf bytes;
    if (!PopGet(&bytes, flags, cas_value)) {
        return false;
    }
    bytes.copy_to(value);
    return true;
}

bool MemcacheResponse::PopStore(uint8_t command, uint64_t* cas_value) {
    ReplyHead head;
    if (!BeginPop(command, "STORE", "Not a STORE response", "Not enough data", &head)) {
        return false;
    }
    const MemcacheResponseHeader& header = head.header;
    LOG_IF(ERROR, head.value_size != 0)
        << "STORE response must not have value, actually=" << head.value_size;
    _buf.pop_front(kHeadSize + header.total_body_length);
    if (cas_value != nullptr) {
        CHECK(header.cas_value);
        *cas_value = header.cas_value;
    }
    _err.clear();
    return true;
}

bool MemcacheResponse::PopCounter(uint8_t command, uint64_t* new_value, uint64_t* cas_value) {
    ReplyHead head;
    if (!BeginPop(command, "INCR/DECR", "not a INCR/DECR response", nullptr, &head)) {
        return false;
    }
    const MemcacheResponseHeader& header = head.header;
    if (head.value_size != 8) {
        base::SStringPrintf(&_err, "value_size=%d is not 8", static_cast<int>(head.value_size));
        return false;
    }
    _buf.pop_front(kHeadSize + header.extras_length + header.key_length);
    uint64_t raw_value = 0;
    _buf.cutn(&raw_value, sizeof(raw_value));
    *new_value = be64toh(raw_value);
    if (cas_value != nullptr) {
        *cas_value = header.cas_value;
    }
    _err.clear();
    return true;
}

bool MemcacheResponse::PopVersion(std::string* version) {
    ReplyHead head;
    if (!BeginPop(policy::MC_BINARY_VERSION, "VERSION", "not a VERSION response", nullptr,
                  &head)) {
        return false;
    }
    const MemcacheResponseHeader& header = head.header;
    _buf.pop_front(kHeadSize + header.extras_length + header.key_length);
    if (version != nullptr) {
        version->clear();
        _buf.cutn(version, static_cast<size_t>(head.value_size));
    } else {
        _buf.pop_front(static_cast<size_t>(head.value_size));
    }
    _err.clear();
    return true;
}

bool MemcacheResponse::PopSet(uint64_t* cas_value) {
    return PopStore(policy::MC_BINARY_SET, cas_value);
}
bool MemcacheResponse::PopAdd(uint64_t* cas_value) {
    return PopStore(policy::MC_BINARY_ADD, cas_value);
}
bool MemcacheResponse::PopReplace(uint64_t* cas_value) {
    return PopStore(policy::MC_BINARY_REPLACE, cas_value);
}
bool MemcacheResponse::PopAppend(uint64_t* cas_value) {
    return PopStore(policy::MC_BINARY_APPEND, cas_value);
}
bool MemcacheResponse::PopPrepend(uint64_t* cas_value) {
    return PopStore(policy::MC_BINARY_PREPEND, cas_value);
}
bool MemcacheResponse::PopDelete() { return PopStore(policy::MC_BINARY_DELETE, nullptr); }
bool MemcacheResponse::PopFlush() { return PopStore(policy::MC_BINARY_FLUSH, nullptr); }
bool MemcacheResponse::PopIncrement(uint64_t* new_value, uint64_t* cas_value) {
    return PopCounter(policy::MC_BINARY_INCREMENT, new_value, cas_value);
}
bool MemcacheResponse::PopDecrement(uint64_t* new_value, uint64_t* cas_value) {
    return PopCounter(policy::MC_BINARY_DECREMENT, new_value, cas_value);
}

bool MemcacheResponse::PopTouch() {
    ReplyHead head;
    // Servers answer with the item's flags as extras, or with nothing: either is success.
    if (!BeginPop(policy::MC_BINARY_TOUCH, nullptr, "not a TOUCH response", "Not enough data",
                  &head)) {
        return false;
    }
    _buf.pop_front(kHeadSize + head.header.total_body_length);
    _err.clear();
    return true;
}

void MemcacheResponse::Clear() {
    _err.clear();
    _buf.clear();
}

void MemcacheResponse::MergeFrom(const MemcacheResponse& from) {
    CHECK(&from != this);
    if (&from == this) {
        return;
    }
    _err = from._err;
    _buf.append(from._buf);
}

}  // namespace rpc
}  // namespace zelno
