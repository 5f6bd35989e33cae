// zelno::rpc::RedisReply: one reply of the redis serialization protocol (RESP), parsed
// incrementally from a buffer into a 24-byte record whose long texts and arrays live in an arena.
//
// A reply is a plain record owned by whoever holds it (a RedisResponse, an element array in an
// arena); it never frees anything: texts of up to 15 bytes are held inline, longer ones and every
// array come from the arena given to the parse or copy that made them, and go when that arena is
// cleared. A reply is used by one thread at a time.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>

#include "base/arena.h"
#include "base/iobuf.h"
#include "base/strings/string_piece.h"
#include "zelno-rpc/parse_result.h"

namespace zelno {
namespace rpc {

enum RedisReplyType {
    REDIS_REPLY_STRING = 1,
    REDIS_REPLY_ARRAY = 2,
    REDIS_REPLY_INTEGER = 3,
    REDIS_REPLY_NIL = 4,
    REDIS_REPLY_STATUS = 5,
    REDIS_REPLY_ERROR = 6,
};

// "string", "array", "integer", "nil", "status", "error"; "unknown redis type" otherwise.
const char* RedisReplyTypeToString(RedisReplyType type);

// Arrays nested deeper than this are refused as malformed: parsing, copying and printing descend
// one level per nesting.
const int kRedisReplyMaxDepth = 64;

class RedisReply {
public:
    // A nil reply.
    RedisReply() { Clear(); }

    // Parses one reply from the front of buf, or goes on with the one begun before (the elements
    // of an array already complete are never parsed again). Consumes exactly the bytes of what is
    // complete. Returns:
    //   PARSE_OK                       the reply is complete;
    //   PARSE_ERROR_NOT_ENOUGH_DATA    call again with the same reply, buffer and arena once more
    //                                  bytes have arrived;
    //   PARSE_ERROR_TOO_BIG_DATA       a length or count above max_body_size;
    //   PARSE_ERROR_ABSOLUTELY_WRONG   the bytes are not RESP (logged): the connection is unusable;
    //   PARSE_ERROR_NO_RESOURCE        the arena could not give memory (logged).
    // Texts and arrays are placed in `arena`, which must outlive the reply. With
    // PARSE_ERROR_NOT_ENOUGH_DATA, *wanted_size (when given) may be raised to the size the buffer
    // must reach before another call can make progress; untouched when that is not known.
    ParseError ConsumePartialIOBuf(base::IOBuf& buf, base::Arena* arena,
                                   size_t* wanted_size = nullptr);

    RedisReplyType type() const { return _type; }
    bool is_nil() const { return _type == REDIS_REPLY_NIL; }
    bool is_integer() const { return _type == REDIS_REPLY_INTEGER; }
    bool is_error() const { return _type == REDIS_REPLY_ERROR; }
    bool is_string() const { return _type == REDIS_REPLY_STRING || _type == REDIS_REPLY_STATUS; }
    bool is_array() const { return _type == REDIS_REPLY_ARRAY; }

    // The value of an integer reply; 0 for other kinds.
    int64_t integer() const { return _type == REDIS_REPLY_INTEGER ? _data.integer : 0; }
    // The zero-terminated text of a string or status reply; null for other kinds.
    const char* c_str() const { return is_string() ? text() : nullptr; }
    // The text of a string or status reply with its length; empty for other kinds.
    base::StringPiece data() const {
        return is_string() ? base::StringPiece(text(), _length) : base::StringPiece();
    }
    // The text of an error reply; empty for other kinds.
    base::StringPiece error_message() const {
        return is_error() ? base::StringPiece(text(), _length) : base::StringPiece();
    }
    // The text length of a string, status or error; the element count of an array; else 0.
    size_t size() const { return _length; }
    // Element `index` (below size()) of an array; a nil reply for any other reply or index.
    const RedisReply& operator[](size_t index) const;

    // Writes the reply in the form of redis' own client (see the .cpp for the table).
    void Print(std::ostream& os) const;

    // Back to a nil reply; nothing is freed.
    void Clear() {
        _type = REDIS_REPLY_NIL;
        _length = 0;
        _data.array.last_index = -1;
        _data.array.replies = nullptr;
    }
    void Swap(RedisReply& other);

    // A deep copy of other whose texts and arrays are placed in `arena`; an array still being
    // parsed copies only its complete elements. An allocation failure is logged at FATAL and
    // leaves the copy without that text or array.
    void CopyFromDifferentArena(const RedisReply& other, base::Arena* arena);
    // The 24 bytes of other: texts and arrays are shared, so both must belong to one arena.
    void CopyFromSameArena(const RedisReply& other) { *this = other; }

    // The process-wide nil reply, for lookups that find nothing.
    static const RedisReply& Nil();

private:
    const char* text() const { return _length < sizeof(_data.short_str) ? _data.short_str : _data.long_str; }
    ParseError Consume(base::IOBuf& buf, base::Arena* arena, int depth, size_t* wanted_size);
    ParseError ConsumeLine(base::IOBuf& buf, base::Arena* arena);
    ParseError ConsumeArrayElements(base::IOBuf& buf, base::Arena* arena, int depth,
                                    size_t* wanted_size);
    // Places a text of `length` bytes: inline or in the arena; the bytes are filled by the caller
    // through the returned pointer, which has room for a zero byte after them. Null on failure.
    char* PrepareText(RedisReplyType type, uint32_t length, base::Arena* arena);
    void CopyFromDifferentArena(const RedisReply& other, base::Arena* arena, int depth);
    void Print(std::ostream& os, int depth) const;

    RedisReplyType _type;
    uint32_t _length;
    union {
        int64_t integer;
        char short_str[16];
        const char* long_str;
        struct {
            int32_t last_index;  // elements complete while the array is parsed; -1 when complete
            RedisReply* replies;
        } array;
    } _data;
};

// Prints a text escaped: control bytes (below 0x20) and bytes 0x80 and above as \u00XX with two
// upper-case hexadecimal digits, a double quote or a backslash after a backslash, all else as it
// is, so that a reply never puts raw control bytes into a log line.
class RedisStringPrinter {
public:
    explicit RedisStringPrinter(const base::StringPiece& text) : _str(text) {}
    void Print(std::ostream& os) const;

private:
    base::StringPiece _str;
};

inline std::ostream& operator<<(std::ostream& os, const RedisReply& reply) {
    reply.Print(os);
    return os;
}
inline std::ostream& operator<<(std::ostream& os, const RedisStringPrinter& printer) {
    printer.Print(os);
    return os;
}

}  // namespace rpc
}  // namespace zelno
