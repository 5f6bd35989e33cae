// The velpack writer: Serializer writes one document in a single forward pass into a protobuf
// ZeroCopyOutputStream through OutputStream. The sizes and item counts of objects and arrays are
// not known when their heads are due, so their head bytes are reserved (an OutputStream::Area,
// possibly spread over several chunks of the destination) and filled in when the group ends; the
// destination must keep every chunk it handed out valid and writable until the document is done
// (base::IOBufAsZeroCopyOutputStream does).
//
// Misuse by the caller (a named item in an array, an unnamed one in an object, an item of another
// type in an array, nesting beyond MAX_DEPTH, closing the wrong kind of group) is a failed check
// and makes the stream bad; once bad, every operation does nothing, and the caller learns the
// outcome from good() at the end. A document is begin_object(), the named fields, end_object();
// then the stream's done() when it is good.
//
// A serializer, its stream and the destination belong to one thread for one document.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>

#include "base/strings/string_piece.h"
#include "velpack2pb/velpack/field_type.h"

namespace velpack {

class OutputStream {
public:
    // Bytes taken from the output without being written, to be filled later.
    class Area {
    public:
        Area() : _addr1(nullptr), _addr2(nullptr), _size1(0), _size2(0) {}
        Area(const Area& other);
        Area& operator=(const Area& other);

        void add(void* addr, size_t size);
        // Copies the reserved number of bytes from data into the pieces in order; nothing for an
        // empty area.
        void assign(const void* data) const;

    private:
        void* _addr1;
        void* _addr2;
        unsigned _size1;
        unsigned _size2;
        std::unique_ptr<std::vector<base::StringPiece>> _addional_area;  // pieces after the second
    };

    // `destination` is not owned and must outlive the stream.
    explicit OutputStream(google::protobuf::io::ZeroCopyOutputStream* destination)
        : _good(true), _fullsize(0), _size(0), _data(nullptr), _zc_stream(destination),
          _pushed_bytes(0) {}
    // Gives the unused rest of the current chunk back when the stream is good.
    ~OutputStream() {
        if (_good) {
            done();
        }
    }
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // When the destination refuses a chunk before every byte is written, the stream becomes bad
    // and pushed_bytes() counts only what was written.
    void append(const void* data, size_t n);
    void push_back(char c) { append(&c, 1); }
    template <typename T>
    void append_packed_pod(const T& value) {
        append(&value, sizeof(value));
    }
    // Takes the next n bytes of output without writing them.
    Area reserve(size_t n);
    void assign(const Area& area, const void* data) { area.assign(data); }
    // Takes back the last n bytes written (end_array() of an empty array).
    void backup(size_t n);

    size_t pushed_bytes() const { return _pushed_bytes; }
    bool good() const { return _good; }
    void set_bad() { _good = false; }
    // Gives the rest of the current chunk back to the destination and forgets the chunk.
    void done();

private:
    bool next_chunk();

    bool _good;
    int _fullsize;  // size of the current chunk
    int _size;      // bytes still free in it
    char* _data;    // write position in it, null when none
    google::protobuf::io::ZeroCopyOutputStream* _zc_stream;
    size_t _pushed_bytes;  // bytes written or reserved since construction
};

// A name or a string value: characters and their count; the writer adds the terminating zero.
class StringWrapper {
public:
    StringWrapper(const std::string& text) : _data(text.data()), _size(text.size()) {}
    StringWrapper(const char* text) : _data(text), _size(text == nullptr ? 0 : strlen(text)) {}
    constexpr StringWrapper(const char* data, size_t size) : _data(data), _size(size) {}

    const char* data() const { return _data; }
    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }

private:
    const char* _data;
    size_t _size;
};

class Serializer {
public:
    // At most this many groups may be open below the root.
    static const int MAX_DEPTH = 128;

    struct GroupInfo {
        uint32_t item_count = 0;
        bool isomorphic = false;      // an isoarray: values without heads
        uint8_t item_type = 0;        // of an array; 0 for objects
        uint8_t type = FIELD_OBJECT;  // FIELD_OBJECT or FIELD_ARRAY
        uint8_t name_size = 0;        // name length + 1, or 0 unnamed
        size_t output_offset = 0;     // pushed_bytes() before the group's head
        int pending_null_count = 0;   // unnamed nulls added and not yet written
        OutputStream::Area head_area;
        OutputStream::Area items_head_area;

        // "object", or "array[" + the item type + "]".
        void print(std::ostream& os) const;
    };

    // `stream` is not owned and must outlive the serializer.
    explicit Serializer(OutputStream* stream);
    // A serializer destroyed with groups still open reports them as a failed check; their
    // reserved head bytes are never written.
    ~Serializer();
    Serializer(const Serializer&) = delete;
    Serializer& operator=(const Serializer&) = delete;

    bool good() const { return _stream->good(); }
    void set_bad() { _stream->set_bad(); }
    size_t pushed_bytes() const { return _stream->pushed_bytes(); }

    // A named item (in an object) or an unnamed one (in an array; in an isoarray the value
    // alone). An empty name is the unnamed form. Names are at most MAX_NAME_LENGTH bytes.
    void add_int8(const StringWrapper& name, int8_t value);
    void add_int8(int8_t value);
    void add_int16(const StringWrapper& name, int16_t value);
    void add_int16(int16_t value);
    void add_int32(const StringWrapper& name, int32_t value);
    void add_int32(int32_t value);
    void add_int64(const StringWrapper& name, int64_t value);
    void add_int64(int64_t value);
    void add_uint8(const StringWrapper& name, uint8_t value);
    void add_uint8(uint8_t value);
    void add_uint16(const StringWrapper& name, uint16_t value);
    void add_uint16(uint16_t value);
    void add_uint32(const StringWrapper& name, uint32_t value);
    void add_uint32(uint32_t value);
    void add_uint64(const StringWrapper& name, uint64_t value);
    void add_uint64(uint64_t value);
    void add_bool(const StringWrapper& name, bool value);
    void add_bool(bool value);
    void add_float(const StringWrapper& name, float value);
    void add_float(float value);
    void add_double(const StringWrapper& name, double value);
    void add_double(double value);

    // n unnamed items at once.
    void add_multiple_int8(const int8_t* values, size_t n);
    void add_multiple_int16(const int16_t* values, size_t n);
    void add_multiple_int32(const int32_t* values, size_t n);
    void add_multiple_int64(const int64_t* values, size_t n);
    void add_multiple_uint8(const uint8_t* values, size_t n);
    void add_multiple_uint16(const uint16_t* values, size_t n);
    void add_multiple_uint32(const uint32_t* values, size_t n);
    void add_multiple_uint64(const uint64_t* values, size_t n);
    void add_multiple_bool(const bool* values, size_t n);
    void add_multiple_float(const float* values, size_t n);
    void add_multiple_double(const double* values, size_t n);

    void add_string(const StringWrapper& name, const StringWrapper& value);
    void add_string(const StringWrapper& value);
    void add_binary(const StringWrapper& name, const std::string& value);
    void add_binary(const StringWrapper& name, const void* data, size_t size);
    void add_binary(const std::string& value);
    void add_binary(const void* data, size_t size);

    // A named null is written at once; unnamed nulls are held back and written before the next
    // item of a plain array (or at its end), refused before an item of an isoarray or an object.
    void add_null(const StringWrapper& name);
    void add_null();
    // An array with no items, written even though end_array() of an empty array writes nothing.
    void add_empty_array(const StringWrapper& name);
    void add_empty_array();

    void begin_object(const StringWrapper& name);
    void begin_object();
    void end_object();
    // Closes the current object as an object-isoarray (columns of a list of records).
    void end_object_iso();
    // A plain array of item_type.
    void begin_velpack_array(const StringWrapper& name, FieldType item_type);
    void begin_velpack_array(FieldType item_type);
    // An isoarray when item_type is fixed-width, else a plain array.
    void begin_dunpack_array(const StringWrapper& name, FieldType item_type);
    void begin_dunpack_array(FieldType item_type);
    // Closes the current array; an array that got no item and no null is taken back whole.
    void end_array();

private:
    GroupInfo& current_group() { return group_at(_ndepth); }
    GroupInfo& group_at(int depth) {
        return depth < kFastGroups ? _group_info_fast[depth] : _group_info_more[depth - kFastGroups];
    }
    // Admits one item into the current group: named into an object, unnamed (empty name) into an
    // array of its type. False, with the stream bad, when the stream is bad already or the item
    // does not belong there.
    bool admit(const StringWrapper& name, FieldType type);
    // A new current group, reset; null (with the failure reported) at MAX_DEPTH.
    GroupInfo* push_group(const char* what, const StringWrapper& name);
    void pop_group();
    template <typename T>
    void add_primitive(const StringWrapper& name, FieldType type, T value);
    template <typename T>
    void add_primitive(FieldType type, T value);
    template <typename T>
    void add_multiple(FieldType type, const T* values, size_t n);
    void add_bytes(const StringWrapper& name, FieldType type, const char* data, size_t size,
                   size_t terminator);
    void begin_array_internal(const StringWrapper& name, FieldType item_type, bool dunpack);
    void end_object_internal(bool objectisoarray);

    static const int kFastGroups = 15;

    OutputStream* _stream;
    int _ndepth;
    GroupInfo _group_info_fast[kFastGroups];
    std::unique_ptr<GroupInfo[]> _group_info_more;  // depths 15 to MAX_DEPTH, made on first need
};

inline std::ostream& operator<<(std::ostream& os, const Serializer::GroupInfo& group) {
    group.print(os);
    return os;
}

}  // namespace velpack
