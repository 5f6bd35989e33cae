#include "zelno-rpc/redis_reply.h"

#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <new>
#include <utility>

#include "base/logging.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

static_assert(sizeof(RedisReply) == 24, "a reply is a 24-byte record");

namespace {

// A header line (":", "$" or "*" with its number and CRLF) must fit in this many bytes.
const size_t kMaxHeaderLength = 31;
// The shortest reply ("+", CRLF) takes this many bytes: an array of n elements cannot take fewer
// than n times as many.
const size_t kMinReplyLength = 3;

// Position of the first CRLF in buf, or -1 when there is none in its first max_scan bytes. The
// two bytes may lie in different blocks.
ssize_t FindCrlf(const base::IOBuf& buf, size_t max_scan) {
    size_t offset = 0;
    bool after_cr = false;
    for (size_t i = 0; i < buf.backing_block_num() && offset < max_scan; ++i) {
        const base::StringPiece block = buf.backing_block(i);
        const size_t scan = std::min(block.size(), max_scan - offset);
        size_t j = 0;
        if (after_cr && scan > 0 && block[0] == '\n') {
            return static_cast<ssize_t>(offset - 1);
        }
        after_cr = false;
        while (j < scan) {
            const void* cr = memchr(block.data() + j, '\r', scan - j);
            if (cr == nullptr) {
                break;
            }
            j = static_cast<const char*>(cr) - block.data();
            if (j + 1 < scan) {
                if (block[j + 1] == '\n') {
                    return static_cast<ssize_t>(offset + j);
                }
            } else {
                after_cr = true;
            }
            ++j;
        }
        offset += scan;
    }
    return -1;
}

// A signed decimal of at least one digit that fits in 64 bits, and nothing else.
bool ParseDecimal(const char* text, size_t length, int64_t* value) {
    size_t i = 0;
    const bool negative = length > 0 && text[0] == '-';
    if (negative) {
        ++i;
    }
    if (i == length) {
        return false;
    }
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    for (; i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

}  // namespace

const char* RedisReplyTypeToString(RedisReplyType type) {
    switch (type) {
    case REDIS_REPLY_STRING:
        return "string";
    case REDIS_REPLY_ARRAY:
        return "array";
    case REDIS_REPLY_INTEGER:
        return "integer";
    case REDIS_REPLY_NIL:
        return "nil";
    case REDIS_REPLY_STATUS:
        return "status";
    case REDIS_REPLY_ERROR:
        return "error";
    }
    return "unknown redis type";
}

const RedisReply& RedisReply::Nil() {
    static const RedisReply nil;
    return nil;
}

const RedisReply& RedisReply::operator[](size_t index) const {
    if (_type == REDIS_REPLY_ARRAY && index < _length) {
        return _data.array.replies[index];
    }
    return Nil();
}

void RedisReply::Swap(RedisReply& other) { std::swap(*this, other); }

ParseError RedisReply::ConsumePartialIOBuf(base::IOBuf& buf, base::Arena* arena,
                                           size_t* wanted_size) {
    return Consume(buf, arena, 0, wanted_size);
}

char* RedisReply::PrepareText(RedisReplyType type, uint32_t length, base::Arena* arena) {
    if (length < sizeof(_data.short_str)) {
        _type = type;
        _length = length;
        return _data.short_str;
    }
    char* text = static_cast<char*>(arena->allocate((length & ~7u) + 8));
    if (text == nullptr) {
        LOG(FATAL) << "Fail to allocate string[" << length << "]";
        return nullptr;
    }
    _type = type;
    _length = length;
    _data.long_str = text;
    return text;
}

ParseError RedisReply::ConsumeLine(base::IOBuf& buf, base::Arena* arena) {
    const ssize_t crlf = FindCrlf(buf, buf.size());
    if (crlf < 0) {
        if (buf.size() > FLAGS_max_body_size) {
            LOG(ERROR) << "Line of a redis reply is longer than max_body_size="
                       << FLAGS_max_body_size;
            return PARSE_ERROR_TOO_BIG_DATA;
        }
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    const size_t length = static_cast<size_t>(crlf) - 1;
    if (length > UINT32_MAX) {
        LOG(ERROR) << "Line of a redis reply is too long: " << length;
        return PARSE_ERROR_TOO_BIG_DATA;
    }
    const RedisReplyType type =
        *static_cast<const char*>(buf.fetch1()) == '+' ? REDIS_REPLY_STATUS : REDIS_REPLY_ERROR;
    char* text = PrepareText(type, static_cast<uint32_t>(length), arena);
    if (text == nullptr) {
        return PARSE_ERROR_NO_RESOURCE;
    }
    buf.pop_front(1);
    buf.cutn(text, length);
    text[length] = '\0';
    buf.pop_front(2);
    return PARSE_OK;
}

ParseError RedisReply::Consume(base::IOBuf& buf, base::Arena* arena, int depth,
                               size_t* wanted_size) {
    if (_type == REDIS_REPLY_ARRAY && _data.array.last_index >= 0) {
        return ConsumeArrayElements(buf, arena, depth, wanted_size);
    }
    const char* first = static_cast<const char*>(buf.fetch1());
    if (first == nullptr) {
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    const char kind = *first;
    if (kind == '+' || kind == '-') {
        return ConsumeLine(buf, arena);
    }
    if (kind != ':' && kind != '$' && kind != '*') {
        LOG(ERROR) << "Invalid first character=" << static_cast<int>(static_cast<signed char>(kind));
        return PARSE_ERROR_ABSOLUTELY_WRONG;
    }
    // The header line is examined in a small copy, so that finding its end never walks a long
    // buffer.
    char head[kMaxHeaderLength + 1];
    const size_t copied = buf.copy_to(head, kMaxHeaderLength);
    const void* cr = memchr(head + 1, '\r', copied - 1);
    const size_t cr_offset = cr == nullptr ? copied : static_cast<const char*>(cr) - head;
    if (cr_offset + 1 >= copied) {
        if (copied < kMaxHeaderLength) {
            return PARSE_ERROR_NOT_ENOUGH_DATA;
        }
        LOG(ERROR) << "Header line of a redis reply does not end within " << kMaxHeaderLength
                   << " bytes";
        return PARSE_ERROR_ABSOLUTELY_WRONG;
    }
    int64_t value = 0;
    if (head[cr_offset + 1] != '\n' || !ParseDecimal(head + 1, cr_offset - 1, &value)) {
        LOG(ERROR) << '`' << base::StringPiece(head + 1, cr_offset - 1)
                   << "' is not a valid 64-bit decimal";
        return PARSE_ERROR_ABSOLUTELY_WRONG;
    }
    const size_t line_length = cr_offset + 2;

    if (kind == ':') {
        buf.pop_front(line_length);
        _type = REDIS_REPLY_INTEGER;
        _length = 0;
        _data.integer = value;
        return PARSE_OK;
    }
    if (value < 0) {
        buf.pop_front(line_length);
        Clear();
        return PARSE_OK;
    }
    const uint64_t count = static_cast<uint64_t>(value);
    if (kind == '$') {
        if (count > UINT32_MAX || count > FLAGS_max_body_size) {
            LOG(ERROR) << "bulk string is too long! max length="
                       << std::min<uint64_t>(UINT32_MAX, FLAGS_max_body_size)
                       << ", actually=" << count;
            return PARSE_ERROR_TOO_BIG_DATA;
        }
        if (buf.size() < line_length + count + 2) {
            if (wanted_size != nullptr) {
                *wanted_size = line_length + count + 2;
            }
            return PARSE_ERROR_NOT_ENOUGH_DATA;
        }
        char ending[2];
        buf.copy_to(ending, 2, line_length + count);
        if (ending[0] != '\r' || ending[1] != '\n') {
            LOG(ERROR) << "Bulk string is not ended with CRLF";
            return PARSE_ERROR_ABSOLUTELY_WRONG;
        }
        char* text = PrepareText(REDIS_REPLY_STRING, static_cast<uint32_t>(count), arena);
        if (text == nullptr) {
            return PARSE_ERROR_NO_RESOURCE;
        }
        buf.pop_front(line_length);
        buf.cutn(text, count);
        text[count] = '\0';
        buf.pop_front(2);
        return PARSE_OK;
    }

    // An array.
    if (count == 0) {
        buf.pop_front(line_length);
        _type = REDIS_REPLY_ARRAY;
        _length = 0;
        _data.array.last_index = -1;
        _data.array.replies = nullptr;
        return PARSE_OK;
    }
    if (count > UINT32_MAX || count > FLAGS_max_body_size / kMinReplyLength) {
        LOG(ERROR) << "Too many sub replies! max count="
                   << std::min<uint64_t>(UINT32_MAX, FLAGS_max_body_size / kMinReplyLength)
                   << ", actually=" << count;
        return PARSE_ERROR_TOO_BIG_DATA;
    }
    if (depth >= kRedisReplyMaxDepth) {
        LOG(ERROR) << "Arrays of a redis reply are nested deeper than " << kRedisReplyMaxDepth;
        return PARSE_ERROR_ABSOLUTELY_WRONG;
    }
    // The elements are allocated only once the bytes that they need at least have arrived, so a
    // peer cannot make us hold more than a few times what it sent.
    if (buf.size() - line_length < count * kMinReplyLength) {
        if (wanted_size != nullptr) {
            *wanted_size = line_length + count * kMinReplyLength;
        }
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    RedisReply* replies =
        static_cast<RedisReply*>(arena->allocate_aligned(sizeof(RedisReply) * count));
    if (replies == nullptr) {
        LOG(FATAL) << "Fail to allocate RedisReply[" << count << "]";
        return PARSE_ERROR_NO_RESOURCE;
    }
    for (uint64_t i = 0; i < count; ++i) {
        new (&replies[i]) RedisReply;
    }
    buf.pop_front(line_length);
    _type = REDIS_REPLY_ARRAY;
    _length = static_cast<uint32_t>(count);
    _data.array.last_index = 0;
    _data.array.replies = replies;
    return ConsumeArrayElements(buf, arena, depth, wanted_size);
}

ParseError RedisReply::ConsumeArrayElements(base::IOBuf& buf, base::Arena* arena, int depth,
                                            size_t* wanted_size) {
    for (uint32_t i = static_cast<uint32_t>(_data.array.last_index); i < _length; ++i) {
        const ParseError error =
            _data.array.replies[i].Consume(buf, arena, depth + 1, wanted_size);
        if (error != PARSE_OK) {
            _data.array.last_index = static_cast<int32_t>(i);
            return error;
        }
    }
    _data.array.last_index = -1;
    return PARSE_OK;
}

void RedisReply::CopyFromDifferentArena(const RedisReply& other, base::Arena* arena) {
    _type = other._type;
    _length = other._length;
    switch (_type) {
    case REDIS_REPLY_INTEGER:
        _data.integer = other._data.integer;
        break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: {
        char* text = PrepareText(_type, _length, arena);
        if (text == nullptr) {
            Clear();
            break;
        }
        memcpy(text, other.text(), _length);
        text[_length] = '\0';
        break;
    }
    case REDIS_REPLY_ARRAY: {
        if (_length == 0) {
            _data.array.last_index = other._data.array.last_index;
            _data.array.replies = nullptr;
            break;
        }
        RedisReply* replies =
            static_cast<RedisReply*>(arena->allocate_aligned(sizeof(RedisReply) * _length));
        if (replies == nullptr) {
            LOG(FATAL) << "Fail to allocate RedisReply[" << _length << "]";
            Clear();
            break;
        }
        for (uint32_t i = 0; i < _length; ++i) {
            new (&replies[i]) RedisReply;
        }
        _data.array.last_index = other._data.array.last_index;
        _data.array.replies = replies;
        const uint32_t ncopy = other._data.array.last_index < 0
                                   ? _length
                                   : static_cast<uint32_t>(other._data.array.last_index);
        for (uint32_t i = 0; i < ncopy; ++i) {
            replies[i].CopyFromDifferentArena(other._data.array.replies[i], arena);
        }
        break;
    }
    default:
        _data = other._data;
        break;
    }
}

void RedisReply::Print(std::ostream& os) const {
    switch (_type) {
    case REDIS_REPLY_STRING:
        os << '"' << RedisStringPrinter(base::StringPiece(text(), _length)) << '"';
        break;
    case REDIS_REPLY_ARRAY:
        os << '[';
        for (uint32_t i = 0; i < _length; ++i) {
            if (i != 0) {
                os << ", ";
            }
            _data.array.replies[i].Print(os);
        }
        os << ']';
        break;
    case REDIS_REPLY_INTEGER:
        os << "(integer) " << _data.integer;
        break;
    case REDIS_REPLY_NIL:
        os << "(nil)";
        break;
    case REDIS_REPLY_ERROR:
        os << "(error) " << RedisStringPrinter(base::StringPiece(text(), _length));
        break;
    case REDIS_REPLY_STATUS:
        os << RedisStringPrinter(base::StringPiece(text(), _length));
        break;
    default:
        os << "UnknownType=" << static_cast<int>(_type);
        break;
    }
}

void RedisStringPrinter::Print(std::ostream& os) const {
    static const char kHex[] = "0123456789ABCDEF";
    size_t run_begin = 0;
    for (size_t i = 0; i < _str.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(_str[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            continue;
        }
        os.write(_str.data() + run_begin, static_cast<std::streamsize>(i - run_begin));
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            os.write(escaped, 2);
        } else {
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            os.write(escaped, 6);
        }
        run_begin = i + 1;
    }
    os.write(_str.data() + run_begin, static_cast<std::streamsize>(_str.size() - run_begin));
}

}  // namespace rpc
}  // namespace zelno
