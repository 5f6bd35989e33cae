// AMF0 on the wire: byte streams over protobuf zero-copy streams, readers and writers of single
// values, of AMFObject and AMFArray, and the mapping between AMF0 objects and protobuf messages by
// field name (used for the fixed-shape RTMP command objects of zelno/rpc/rtmp.proto).
//
// Readers return true on success and false after logging why; what was read before a failure
// stays in the destination. Writers return nothing: a failure turns the output stream bad for
// good, and the caller checks good() once after its last write.
//
// Input from a peer is untrusted: every object must end with its end marker, a string claims
// storage only as its bytes arrive, and values nest at most AMF_MAX_NESTING_DEPTH deep.
//
// Threads: a stream, like the values it reads into or writes from, belongs to one thread.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <google/protobuf/io/zero_copy_stream.h>

#include "base/strings/string_piece.h"
#include "zelno-rpc/amf.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace zelno {
namespace rpc {

// Objects and arrays inside objects and arrays deeper than this are refused on reading.
static const int AMF_MAX_NESTING_DEPTH = 64;

// Takes bytes from a zero-copy stream block by block, in place where a value lies inside one
// block. The underlying stream is not owned and must outlive this one; destruction hands nothing
// back to it, so popped_bytes() is the way to know how far reading went.
class AMFInputStream {
public:
    explicit AMFInputStream(google::protobuf::io::ZeroCopyInputStream* stream)
        : _good(true), _size(0), _data(nullptr), _zc_stream(stream), _popped_bytes(0) {}

    // Copies up to n bytes into out; returns the count, below n when the stream ran out.
    size_t cutn(void* out, size_t n);
    // Appends up to n bytes to *out as they come, so the string never grows beyond the bytes
    // actually present; returns the count.
    size_t cut_string(std::string* out, size_t n);
    // Big-endian integers. Return the byte count taken (1, 2, 4, 8 on success). On a short read
    // the wider forms assemble the value with the missing bytes zero; cut_u8 leaves *val alone.
    size_t cut_u8(uint8_t* val);
    size_t cut_u16(uint16_t* val);
    size_t cut_u32(uint32_t* val);
    size_t cut_u64(uint64_t* val);

    size_t popped_bytes() const { return _popped_bytes; }
    bool good() const { return _good; }
    void set_bad() { _good = false; }
    // True when no byte is left (may fetch the next block to find out).
    bool check_emptiness();

private:
    // Makes the current block non-empty; false at the end of the stream.
    bool next_block();

    bool _good;
    int _size;
    const char* _data;
    google::protobuf::io::ZeroCopyInputStream* _zc_stream;
    size_t _popped_bytes;
};

// Gives bytes to a zero-copy stream block by block. The underlying stream is not owned. Call
// done() (or destroy this stream) before using the written bytes: until then the underlying
// buffer ends with unwritten room.
class AMFOutputStream {
public:
    explicit AMFOutputStream(google::protobuf::io::ZeroCopyOutputStream* stream)
        : _good(true), _size(0), _data(nullptr), _zc_stream(stream), _pushed_bytes(0) {}
    ~AMFOutputStream() { done(); }

    // Big-endian. A refused block turns the stream bad.
    void putn(const void* data, int n);
    void put_u8(uint8_t val);
    void put_u16(uint16_t val);
    void put_u32(uint32_t val);
    void put_u64(uint64_t val);

    size_t pushed_bytes() const { return _pushed_bytes; }
    bool good() const { return _good; }
    void set_bad() { _good = false; }
    // Hands the unwritten part of the current block back to the underlying stream.
    void done();

private:
    bool _good;
    int _size;
    char* _data;
    google::protobuf::io::ZeroCopyOutputStream* _zc_stream;
    size_t _pushed_bytes;
};

// ---- Readers: each reads one value at the current position ----

// 0x02 and a short string, or 0x0C and a long string.
bool ReadAMFString(std::string* val, AMFInputStream* stream);
bool ReadAMFBool(bool* val, AMFInputStream* stream);
bool ReadAMFNumber(double* val, AMFInputStream* stream);
// A number truncated toward zero to a 64-bit integer, of which the low 32 bits are taken
// (-1 gives 4294967295, 3.9 gives 3).
bool ReadAMFUint32(uint32_t* val, AMFInputStream* stream);
bool ReadAMFNull(AMFInputStream* stream);
bool ReadAMFUndefined(AMFInputStream* stream);
bool ReadAMFUnsupported(AMFInputStream* stream);
// An object, an ECMA array (as an object) or null (leaves *obj as it was). Merges into *obj.
bool ReadAMFObject(AMFObject* obj, AMFInputStream* stream);
// A strict array or null. Items follow those already in *arr.
bool ReadAMFArray(AMFArray* arr, AMFInputStream* stream);
// An object, an ECMA array or null into the message by protobuf field name. Properties without a
// field of their name are dropped; values of the wrong kind are dropped with a warning. Fails when
// a required field is missing afterwards. The message is merged into, not cleared.
bool ReadAMFObject(google::protobuf::Message* msg, AMFInputStream* stream);

// ---- Writers ----

// Below 65536 bytes 0x02 and a 16-bit length, otherwise 0x0C and a 32-bit length.
void WriteAMFString(const base::StringPiece& val, AMFOutputStream* stream);
void WriteAMFBool(bool val, AMFOutputStream* stream);
void WriteAMFNumber(double val, AMFOutputStream* stream);
void WriteAMFUint32(uint32_t val, AMFOutputStream* stream);
void WriteAMFNull(AMFOutputStream* stream);
void WriteAMFUndefined(AMFOutputStream* stream);
void WriteAMFUnsupported(AMFOutputStream* stream);
// 0x03, the fields in name order, 0x00 0x00 0x09 (an ECMA-array field is written as an object).
void WriteAMFObject(const AMFObject& obj, AMFOutputStream* stream);
void WriteAMFArray(const AMFArray& arr, AMFOutputStream* stream);
// 0x03, the set fields in descriptor order, 0x00 0x00 0x09. Only singular double, bool, string,
// bytes and message fields can be written; a message type with a repeated field, or with a set
// integer, float or enum field, turns the stream bad.
void WriteAMFObject(const google::protobuf::Message& msg, AMFOutputStream* stream);

}  // namespace rpc
}  // namespace zelno
