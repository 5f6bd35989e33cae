#include "zelno-rpc/redis.h"

#include <strings.h>

#include <new>
#include <string>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "zelno-rpc/redis_command.h"

namespace zelno {
namespace rpc {

DEFINE_bool(redis_verbose_crlf2space, false, "[DEBUG] Show \\r\\n as a space");

// ---- RedisRequest ----

RedisRequest::RedisRequest(const RedisRequest& other)
    : UnreflectableMessage<RedisRequest>(other),
      _ncommand(other._ncommand),
      _has_error(other._has_error),
      _buf(other._buf) {}

RedisRequest& RedisRequest::operator=(const RedisRequest& other) {
    if (this != &other) {
        _ncommand = other._ncommand;
        _has_error = other._has_error;
        _buf = other._buf;
    }
    return *this;
}

RedisRequest::~RedisRequest() {}

bool RedisRequest::AddCommandResult(const base::Status& st) {
    if (!st.ok()) {
        CHECK(st.ok()) << st;
        _has_error = true;
        return false;
    }
    ++_ncommand;
    return true;
}

bool RedisRequest::AddCommand(const base::StringPiece& command) {
    if (_has_error) {
        return false;
    }
    return AddCommandResult(RedisCommandNoFormat(&_buf, command));
}

bool RedisRequest::AddCommandWithArgs(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const bool added = AddCommandV(fmt, ap);
    va_end(ap);
    return added;
}

bool RedisRequest::AddCommandV(const char* fmt, va_list args) {
    if (_has_error) {
        return false;
    }
    return AddCommandResult(RedisCommandFormatV(&_buf, fmt, args));
}

bool RedisRequest::AddCommandByComponents(const base::StringPiece* components, size_t n) {
    if (_has_error) {
        return false;
    }
    return AddCommandResult(RedisCommandByComponents(&_buf, components, n));
}

bool RedisRequest::SerializeTo(base::IOBuf* buf) const {
    if (_has_error) {
        LOG(ERROR) << "Reject serialization due to error in AddCommand[V]";
        return false;
    }
    *buf = _buf;
    return true;
}

void RedisRequest::Clear() {
    _ncommand = 0;
    _has_error = false;
    _buf.clear();
}

void RedisRequest::MergeFrom(const RedisRequest& from) {
    CHECK(&from != this);
    if (&from == this) {
        return;
    }
    _has_error = _has_error || from._has_error;
    _buf.append(from._buf);
    _ncommand += from._ncommand;
}

namespace {

// Writes text with every CRLF in it shown as `separator`.
void PrintWithSeparators(std::ostream& os, const std::string& text, size_t begin, size_t end,
                         const char* separator) {
    while (begin < end) {
        const size_t crlf = text.find("\r\n", begin);
        if (crlf == std::string::npos || crlf + 2 > end) {
            os.write(text.data() + begin, static_cast<std::streamsize>(end - begin));
            return;
        }
        os.write(text.data() + begin, static_cast<std::streamsize>(crlf - begin));
        os << separator;
        begin = crlf + 2;
    }
}

// The number after the first character of text[begin, end), or -1 when it is not one.
int64_t ReadCount(const std::string& text, size_t begin, size_t end) {
    if (end <= begin + 1) {
        return -1;
    }
    int64_t value = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9' || value > (INT64_MAX - 9) / 10) {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Commands whose arguments carry credentials.
bool HasSecretArguments(const std::string& text, size_t begin, size_t size) {
    return (size == 4 && strncasecmp(text.data() + begin, "AUTH", 4) == 0) ||
           (size == 5 && strncasecmp(text.data() + begin, "HELLO", 5) == 0);
}

}  // namespace

void RedisRequest::Print(std::ostream& os) const {
    const char* const separator = FLAGS_redis_verbose_crlf2space ? " " : "\\r\\n";
    const std::string text = _buf.to_string();
    size_t pos = 0;
    // The buffer holds only commands this request encoded; should it hold anything else, the rest
    // is printed as it is.
    while (pos < text.size()) {
        const size_t array_end = text.find("\r\n", pos);
        const int64_t ncomponent =
            array_end == std::string::npos || text[pos] != '*' ? -1 : ReadCount(text, pos, array_end);
        if (ncomponent < 0) {
            break;
        }
        os.write(text.data() + pos, static_cast<std::streamsize>(array_end - pos));
        os << separator;
        pos = array_end + 2;
        bool is_secret = false;
        for (int64_t i = 0; i < ncomponent; ++i) {
            const size_t length_end = text.find("\r\n", pos);
            const int64_t length = length_end == std::string::npos || text[pos] != '$'
                                       ? -1
                                       : ReadCount(text, pos, length_end);
            if (length < 0 || length_end + 2 + static_cast<uint64_t>(length) + 2 > text.size()) {
                PrintWithSeparators(os, text, pos, text.size(), separator);
                pos = text.size();
                break;
            }
            const size_t data = length_end + 2;
            if (i == 0) {
                is_secret = HasSecretArguments(text, data, static_cast<size_t>(length));
            }
            if (i > 0 && is_secret) {
                os << "$?" << separator << "<redacted>" << separator;
            } else {
                os.write(text.data() + pos, static_cast<std::streamsize>(length_end - pos));
                os << separator;
                PrintWithSeparators(os, text, data, data + static_cast<size_t>(length), separator);
                os << separator;
            }
            pos = data + static_cast<size_t>(length) + 2;
        }
    }
    PrintWithSeparators(os, text, pos, text.size(), separator);
    if (_has_error) {
        os << "[ERROR]";
    }
}

std::ostream& operator<<(std::ostream& os, const RedisRequest& request) {
    request.Print(os);
    return os;
}

// ---- RedisResponse ----

RedisResponse::RedisResponse()
    : _other_replies(nullptr), _nreply(0), _cached_size_(0), _wanted_size(0) {}

RedisResponse::RedisResponse(const RedisResponse& other)
    : UnreflectableMessage<RedisResponse>(other),
      _other_replies(nullptr),
      _nreply(0),
      _cached_size_(0),
      _wanted_size(0) {
    MergeFrom(other);
}

RedisResponse& RedisResponse::operator=(const RedisResponse& other) {
    if (this != &other) {
        Clear();
        MergeFrom(other);
    }
    return *this;
}

RedisResponse::~RedisResponse() {}

const RedisReply& RedisResponse::reply(int index) const {
    if (index < 0 || index >= _nreply) {
        return RedisReply::Nil();
    }
    return index == 0 ? _first_reply : _other_replies[index - 1];
}

ParseError RedisResponse::ConsumePartialIOBuf(base::IOBuf& buf, int reply_count) {
    // Input arriving in small pieces costs one comparison per piece until the reply that waits
    // for it can move on.
    if (buf.size() < _wanted_size) {
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    _wanted_size = 0;
    size_t size_before = buf.size();
    if (_nreply == 0) {
        const ParseError error = _first_reply.ConsumePartialIOBuf(buf, &_arena, &_wanted_size);
        if (error != PARSE_OK) {
            return error;
        }
        ++_nreply;
        _cached_size_ += static_cast<int32_t>(size_before - buf.size());
        size_before = buf.size();
    }
    if (reply_count > 1) {
        if (_other_replies == nullptr) {
            const size_t count = static_cast<size_t>(reply_count - 1);
            _other_replies =
                static_cast<RedisReply*>(_arena.allocate_aligned(sizeof(RedisReply) * count));
            if (_other_replies == nullptr) {
                LOG(ERROR) << "Fail to allocate RedisReply[" << count << "]";
                return PARSE_ERROR_NO_RESOURCE;
            }
            for (size_t i = 0; i < count; ++i) {
                new (&_other_replies[i]) RedisReply;
            }
        }
        for (int i = _nreply; i < reply_count; ++i) {
            const ParseError error =
                _other_replies[i - 1].ConsumePartialIOBuf(buf, &_arena, &_wanted_size);
            if (error != PARSE_OK) {
                return error;
            }
            ++_nreply;
            _cached_size_ += static_cast<int32_t>(size_before - buf.size());
            size_before = buf.size();
        }
    }
    return PARSE_OK;
}

void RedisResponse::Clear() {
    _first_reply.Clear();
    _other_replies = nullptr;
    _arena.clear();
    _nreply = 0;
    _cached_size_ = 0;
    _wanted_size = 0;
}

void RedisResponse::Swap(RedisResponse* other) {
    if (other == this) {
        return;
    }
    _first_reply.Swap(other->_first_reply);
    std::swap(_other_replies, other->_other_replies);
    _arena.swap(other->_arena);
    std::swap(_nreply, other->_nreply);
    std::swap(_cached_size_, other->_cached_size_);
    std::swap(_wanted_size, other->_wanted_size);
}

void RedisResponse::MergeFrom(const RedisResponse& from) {
    CHECK(&from != this);
    if (&from == this || from._nreply == 0) {
        return;
    }
    _cached_size_ += from._cached_size_;
    int taken = 0;  // replies of from copied so far
    if (_nreply == 0) {
        _first_reply.CopyFromDifferentArena(from._first_reply, &_arena);
        taken = 1;
    }
    const int total = _nreply + from._nreply;
    if (total == 1) {
        _nreply = 1;
        return;
    }
    const size_t count = static_cast<size_t>(total - 1);
    RedisReply* replies =
        static_cast<RedisReply*>(_arena.allocate_aligned(sizeof(RedisReply) * count));
    if (replies == nullptr) {
        LOG(FATAL) << "Fail to allocate RedisReply[" << count << "]";
        if (taken == 1) {
            _nreply = 1;
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        new (&replies[i]) RedisReply;
    }
    size_t next = 0;
    for (int i = 1; i < _nreply; ++i) {
        replies[next++].CopyFromSameArena(_other_replies[i - 1]);
    }
    for (int i = taken; i < from._nreply; ++i) {
        replies[next++].CopyFromDifferentArena(from.reply(i), &_arena);
    }
    _other_replies = replies;
    _nreply = total;
}

std::ostream& operator<<(std::ostream& os, const RedisResponse& response) {
    if (response.reply_size() == 0) {
        return os << "<empty response>";
    }
    if (response.reply_size() == 1) {
        return os << response.reply(0);
    }
    os << '[';
    for (int i = 0; i < response.reply_size(); ++i) {
        if (i != 0) {
            os << ", ";
        }
        os << response.reply(i);
    }
    return os << ']';
}

}  // namespace rpc
}  // namespace zelno
