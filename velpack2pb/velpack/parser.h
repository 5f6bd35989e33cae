// The velpack reader: walks a document held in a protobuf ZeroCopyInputStream without building a
// tree. unbox() opens the outer object; ObjectIterator, ArrayIterator and ISOArrayIterator step
// through the items of an object, an array and an isoarray; each item's value is an UnparsedValue,
// converted on demand by its as_* operations or opened by a nested iterator.
//
// Input is untrusted. Malformed input (a head or value running past its enclosing object, a value
// read in part, a number that does not fit its destination, a string without its terminating
// byte) is logged at ERROR, at most once a second per kind of fault, and makes the stream bad;
// iterators then end, and the caller returns the stream's good flag as its result. Nothing a
// document holds can make the reader fail a check, allocate more than the input holds, or read
// past the end of the input; the counts stored in objects and arrays are never trusted for sizes.
//
// An InputStream lives on the stack of one parse; the iterators and values share it and belong to
// the same thread. A nested iterator must be run to its end (or its value consumed exactly) before
// the enclosing iterator advances. Names and values that lie in one chunk of the input are read in
// place; only what straddles two chunks is copied.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <string>

#include <google/protobuf/io/zero_copy_stream.h>

#include "base/strings/string_piece.h"
#include "velpack2pb/velpack/field_type.h"

namespace velpack {

class InputStream {
public:
    // `source` is not owned and must outlive the stream. Nothing is given back to it: callers
    // learn how much was consumed from popped_bytes().
    explicit InputStream(google::protobuf::io::ZeroCopyInputStream* source)
        : _good(true), _size(0), _data(nullptr), _zc_stream(source), _popped_bytes(0) {}
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Each returns how many bytes it took, fewer than n when the input ends first; a short read
    // does not itself make the stream bad.
    size_t popn(size_t n);
    size_t cutn(void* out, size_t n);
    // Replaces *out with the next n bytes, growing it only as the input delivers them, so that a
    // size claimed by a head cannot allocate more than the input holds.
    size_t cutn(std::string* out, size_t n);
    // The next n bytes: in place when they lie in one chunk, else copied into *aux. Shorter than
    // n when the input ends first.
    base::StringPiece ref_cut(std::string* aux, size_t n);
    // The next byte without taking it; -1 at the end of the input.
    int peek1();
    // One value of T in its byte width; false (and nothing meaningful in *value) when the input
    // ends first.
    template <typename T>
    bool cut_packed_pod(T* value) {
        if (_size >= static_cast<int>(sizeof(T))) {
            __builtin_memcpy(value, _data, sizeof(T));
            _data = static_cast<const char*>(_data) + sizeof(T);
            _size -= static_cast<int>(sizeof(T));
            _popped_bytes += sizeof(T);
            return true;
        }
        return cutn(value, sizeof(T)) == sizeof(T);
    }

    size_t popped_bytes() const { return _popped_bytes; }
    bool good() const { return _good; }
    void set_bad() { _good = false; }

private:
    // Moves to the next non-empty chunk; false at the end of the input.
    bool next_chunk();

    bool _good;
    int _size;          // bytes left in the current chunk
    const void* _data;  // read position in the current chunk
    google::protobuf::io::ZeroCopyInputStream* _zc_stream;
    size_t _popped_bytes;
};

class ObjectIterator;
class ArrayIterator;
class ISOArrayIterator;

// One item's value: its type (bit 7 of a short head cleared), the stream positioned at its first
// byte, and its size. A plain value copyable at will; every copy reads the same stream.
class UnparsedValue {
public:
    UnparsedValue() : _type(FIELD_UNKNOWN), _stream(nullptr), _size(0) {}
    UnparsedValue(FieldType type, InputStream* stream, size_t size)
        : _type(type), _stream(stream), _size(size) {}
    void set(FieldType type, InputStream* stream, size_t size) {
        _type = type;
        _stream = stream;
        _size = size;
    }

    FieldType type() const { return _type; }
    InputStream* stream() const { return _stream; }
    size_t size() const { return _size; }

    ObjectIterator as_object() const;
    ArrayIterator as_array() const;
    ISOArrayIterator as_iso_array() const;

    // Consume the value and convert it; a value of a kind that cannot be converted, or that does
    // not fit, is a fault (see the file comment) and gives 0 or the nearest bound. `var` names
    // the destination in the log line (may be null).
    int64_t as_int64(const char* var) const;
    uint64_t as_uint64(const char* var) const;
    int32_t as_int32(const char* var) const;
    uint32_t as_uint32(const char* var) const;
    bool as_bool(const char* var) const;
    float as_float(const char* var) const;
    double as_double(const char* var) const;

    // For FIELD_STRING values: the characters without the terminating byte. A string of size 0
    // has no terminating byte and is malformed. The buffer form writes no terminating zero and,
    // when cap is too small, consumes nothing and logs. Each returns whether the whole value was
    // read.
    bool as_string(char* buf, size_t cap, const char* var) const;
    bool as_string(std::string* out, const char* var) const;
    std::string as_string(const char* var) const;
    // For FIELD_BINARY values: the bytes (size 0 allowed).
    bool as_binary(char* buf, size_t cap, const char* var) const;
    bool as_binary(std::string* out, const char* var) const;
    std::string as_binary(const char* var) const;

private:
    bool cut_text(char* buf, size_t cap, size_t length, size_t terminator, const char* var) const;

    FieldType _type;
    InputStream* _stream;
    size_t _size;
};

// type2str of the value's type, nothing else.
std::ostream& operator<<(std::ostream& os, const UnparsedValue& value);

// Reads the 6-byte head of a document (an unnamed object with a long head) and returns its value
// size, leaving the stream at the item count; the document takes that size + 6 bytes. 0 when the
// head is missing or is not that of an unnamed object (logged; the stream stays good).
size_t unbox(InputStream* stream);

// The named items of an object value. Valid (non-null as void*) while it stands on an item.
class ObjectIterator {
public:
    struct Field {
        base::StringPiece name;  // valid until the next advance
        UnparsedValue value;
    };

    ObjectIterator() { reset(nullptr); }
    explicit ObjectIterator(const UnparsedValue& value) { init(value.stream(), value.size()); }
    ObjectIterator(InputStream* stream, size_t size) { init(stream, size); }
    // Starts at the stream's position over an object value of `size` bytes (count and items).
    void init(InputStream* stream, size_t size);

    ObjectIterator& operator++();
    const Field& operator*() const { return _current_field; }
    const Field* operator->() const { return &_current_field; }
    operator void*() const {
        return _current_field.value.type() == FIELD_UNKNOWN ? nullptr
                                                            : const_cast<ObjectIterator*>(this);
    }
    // The count stored at the start of the object; iteration follows the bytes, not this count.
    uint32_t field_count() const { return _field_count; }

private:
    void reset(InputStream* stream);

    Field _current_field;
    uint32_t _field_count;
    std::string _name_backup_string;  // the current name when it straddles two chunks
    InputStream* _stream;
    size_t _expected_popped_bytes;  // stream position where the current item's value ends
    size_t _expected_popped_end;    // stream position where the object's value ends
};

// The unnamed items of an array value (a name, should an item carry one, is skipped).
class ArrayIterator {
public:
    typedef UnparsedValue Field;

    ArrayIterator() { reset(nullptr); }
    explicit ArrayIterator(const UnparsedValue& value) { init(value.stream(), value.size()); }
    ArrayIterator(InputStream* stream, size_t size) { init(stream, size); }
    void init(InputStream* stream, size_t size);

    ArrayIterator& operator++();
    const Field& operator*() const { return _current_field; }
    const Field* operator->() const { return &_current_field; }
    operator void*() const {
        return _current_field.type() == FIELD_UNKNOWN ? nullptr : const_cast<ArrayIterator*>(this);
    }
    uint32_t item_count() const { return _item_count; }

private:
    void reset(InputStream* stream);

    Field _current_field;
    uint32_t _item_count;
    InputStream* _stream;
    size_t _expected_popped_bytes;
    size_t _expected_popped_end;
};

// The values of an isoarray: one item-type byte, then the values packed without heads. Each item
// is presented as an UnparsedValue of the item type and width, converted with the same as_*.
class ISOArrayIterator {
public:
    ISOArrayIterator() { reset(nullptr); }
    explicit ISOArrayIterator(const UnparsedValue& value) { init(value.stream(), value.size()); }
    void init(InputStream* stream, size_t size);

    ISOArrayIterator& operator++();
    const UnparsedValue& operator*() const { return _current_item; }
    const UnparsedValue* operator->() const { return &_current_item; }
    operator void*() const {
        return _current_item.type() == FIELD_UNKNOWN ? nullptr
                                                     : const_cast<ISOArrayIterator*>(this);
    }
    FieldType item_type() const { return _item_type; }
    size_t item_count() const { return _item_count; }

private:
    void reset(InputStream* stream);

    UnparsedValue _current_item;
    InputStream* _stream;
    FieldType _item_type;
    size_t _item_size;
    size_t _item_count;
    size_t _left_item_count;
    size_t _expected_popped_bytes;  // stream position where the current item ends
};

}  // namespace velpack
