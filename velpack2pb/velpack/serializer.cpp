#include "velpack2pb/velpack/serializer.h"

#include <endian.h>

#include <algorithm>
#include <new>
#include <sstream>

#include "base/logging.h"

namespace velpack {

// ---- OutputStream ----

OutputStream::Area::Area(const Area& other)
    : _addr1(other._addr1), _addr2(other._addr2), _size1(other._size1), _size2(other._size2) {
    if (other._addional_area != nullptr) {
        _addional_area.reset(new std::vector<base::StringPiece>(*other._addional_area));
    }
}

OutputStream::Area& OutputStream::Area::operator=(const Area& other) {
    if (this != &other) {
        _addr1 = other._addr1;
        _addr2 = other._addr2;
        _size1 = other._size1;
        _size2 = other._size2;
        _addional_area.reset(other._addional_area == nullptr
                                 ? nullptr
                                 : new std::vector<base::StringPiece>(*other._addional_area));
    }
    return *this;
}

void OutputStream::Area::add(void* addr, size_t size) {
    if (_addr1 == nullptr) {
        _addr1 = addr;
        _size1 = static_cast<unsigned>(size);
    } else if (_addr2 == nullptr) {
        _addr2 = addr;
        _size2 = static_cast<unsigned>(size);
    } else {
        if (_addional_area == nullptr) {
            _addional_area.reset(new std::vector<base::StringPiece>);
        }
        _addional_area->push_back(base::StringPiece(static_cast<const char*>(addr), size));
    }
}

void OutputStream::Area::assign(const void* data) const {
    if (_addr1 == nullptr) {
        return;
    }
    const char* from = static_cast<const char*>(data);
    memcpy(_addr1, from, _size1);
    from += _size1;
    if (_addr2 == nullptr) {
        return;
    }
    memcpy(_addr2, from, _size2);
    from += _size2;
    if (_addional_area != nullptr) {
        for (const base::StringPiece& piece : *_addional_area) {
            memcpy(const_cast<char*>(piece.data()), from, piece.size());
            from += piece.size();
        }
    }
}

bool OutputStream::next_chunk() {
    void* data = nullptr;
    int size = 0;
    while (_zc_stream->Next(&data, &size)) {
        if (size > 0) {
            _data = static_cast<char*>(data);
            _fullsize = size;
            _size = size;
            return true;
        }
    }
    _data = nullptr;
    _fullsize = 0;
    _size = 0;
    return false;
}

void OutputStream::append(const void* data, size_t n) {
    const char* from = static_cast<const char*>(data);
    while (n > 0) {
        if (_size == 0 && !next_chunk()) {
            _good = false;
            return;
        }
        const size_t take = std::min(n, static_cast<size_t>(_size));
        memcpy(_data, from, take);
        _data += take;
        _size -= static_cast<int>(take);
        _pushed_bytes += take;
        from += take;
        n -= take;
    }
}

OutputStream::Area OutputStream::reserve(size_t n) {
    Area area;
    while (n > 0) {
        if (_size == 0 && !next_chunk()) {
            _good = false;
            return area;
        }
        const size_t take = std::min(n, static_cast<size_t>(_size));
        area.add(_data, take);
        _data += take;
        _size -= static_cast<int>(take);
        _pushed_bytes += take;
        n -= take;
    }
    return area;
}

void OutputStream::backup(size_t n) {
    if (static_cast<size_t>(_fullsize) >= _size + n) {
        _data -= n;
        _size += static_cast<int>(n);
    } else {
        const int64_t expected = static_cast<int64_t>(n) + _size;
        const int64_t before = _zc_stream->ByteCount();
        _zc_stream->BackUp(static_cast<int>(expected));
        const int64_t backed = before - _zc_stream->ByteCount();
        CHECK(backed == expected) << "Expect output stream backward for " << expected
                                  << " bytes, actually " << backed
                                  << " bytes, make sure public/iobuf is newer than r32794";
        _data = nullptr;
        _fullsize = 0;
        _size = 0;
    }
    _pushed_bytes -= n;
}

void OutputStream::done() {
    if (_size > 0) {
        _zc_stream->BackUp(_size);
    }
    _data = nullptr;
    _fullsize = 0;
    _size = 0;
}

// ---- groups ----

void Serializer::GroupInfo::print(std::ostream& os) const {
    os << type2str(type);
    if (type == FIELD_ARRAY) {
        os << '[' << type2str(item_type) << ']';
    }
}

namespace {

// 64 ready-made unnamed null items, for runs of pending nulls. Made on first use, so that a
// document written by a static initialiser of another file finds it ready.
const uint8_t* s_null_array() {
    struct NullItems {
        uint8_t bytes[64 * 3];
        NullItems() {
            for (size_t i = 0; i < sizeof(bytes); i += 3) {
                bytes[i] = FIELD_NULL;
                bytes[i + 1] = 0;
                bytes[i + 2] = 0;
            }
        }
    };
    static const NullItems items;
    return items.bytes;
}

// Admits a named item into the group.
bool object_add_item(Serializer::GroupInfo& group, const StringWrapper& name) {
    if (name.size() > static_cast<size_t>(MAX_NAME_LENGTH)) {
        CHECK(false) << "Too long name=`" << base::StringPiece(name.data(), name.size()) << '\'';
        return false;
    }
    if (group.type == FIELD_OBJECT) {
        ++group.item_count;
        return true;
    }
    CHECK(false) << "Cannot add `" << base::StringPiece(name.data(), name.size()) << "' to "
                 << group;
    return false;
}

void add_pending_nulls(OutputStream* stream, Serializer::GroupInfo& group) {
    if (!stream->good()) {
        return;
    }
    if (group.type == FIELD_ARRAY && !group.isomorphic) {
        int count = group.pending_null_count;
        group.pending_null_count = 0;
        group.item_count += static_cast<uint32_t>(count);
        while (count > 0) {
            const int run = std::min(count, 64);
            stream->append(s_null_array(), static_cast<size_t>(run) * 3);
            count -= run;
        }
    } else if (group.isomorphic) {
        CHECK(false) << "Cannot add nulls to isomorphic " << group;
        stream->set_bad();
    } else {
        CHECK(false) << "Cannot add nulls without name to " << group;
        stream->set_bad();
    }
}

// Admits n unnamed items of item_type into the group, writing held-back nulls first.
bool array_add_item(OutputStream* stream, Serializer::GroupInfo& group, FieldType item_type,
                    uint32_t n) {
    if (group.pending_null_count != 0) {
        add_pending_nulls(stream, group);
        if (!stream->good()) {
            return false;
        }
    }
    if (item_type == group.item_type ||
        (group.item_type == FIELD_OBJECT && item_type == FIELD_ARRAY)) {
        group.item_count += n;
        return true;
    }
    if (group.type == FIELD_ARRAY) {
        CHECK(false) << "Different item_type=" << type2str(item_type) << " from " << group;
        return false;
    }
    if (group.output_offset == 0) {
        group.item_count += n;
        return true;
    }
    CHECK(false) << "Cannot add field without name to " << group;
    return false;
}

// The little-endian bytes of a value.
template <typename T>
void put_little_endian(uint8_t* out, T value) {
    switch (sizeof(T)) {
    case 1:
        memcpy(out, &value, 1);
        break;
    case 2: {
        uint16_t bits;
        memcpy(&bits, &value, 2);
        bits = htole16(bits);
        memcpy(out, &bits, 2);
        break;
    }
    case 4: {
        uint32_t bits;
        memcpy(&bits, &value, 4);
        bits = htole32(bits);
        memcpy(out, &bits, 4);
        break;
    }
    default: {
        uint64_t bits;
        memcpy(&bits, &value, 8);
        bits = htole64(bits);
        memcpy(out, &bits, 8);
        break;
    }
    }
}

// A name with its terminating zero, after a head of head_size bytes already in `record`.
size_t put_name(uint8_t* record, size_t head_size, const StringWrapper& name) {
    memcpy(record + head_size, name.data(), name.size());
    record[head_size + name.size()] = 0;
    return head_size + name.size() + 1;
}

}  // namespace

// ---- Serializer ----

Serializer::Serializer(OutputStream* stream) : _stream(stream), _ndepth(0) {}

Serializer::~Serializer() {
    if (_ndepth != 0 && _stream->good()) {
        std::ostringstream opening;
        opening << "Serializer(" << static_cast<const void*>(this) << ") has opening";
        for (int depth = _ndepth; depth > 0; --depth) {
            opening << ' ' << group_at(depth);
        }
        CHECK(false) << opening.str();
    }
}

bool Serializer::admit(const StringWrapper& name, FieldType type) {
    if (!_stream->good()) {
        return false;
    }
    const bool admitted = name.empty() ? array_add_item(_stream, current_group(), type, 1)
                                       : object_add_item(current_group(), name);
    if (!admitted) {
        _stream->set_bad();
    }
    return admitted;
}

Serializer::GroupInfo* Serializer::push_group(const char* what, const StringWrapper& name) {
    if (_ndepth >= MAX_DEPTH) {
        CHECK(false) << what << (name.empty() ? "" : "=")
                     << base::StringPiece(name.data(), name.size());
        _stream->set_bad();
        return nullptr;
    }
    if (_ndepth + 1 >= kFastGroups && _group_info_more == nullptr) {
        _group_info_more.reset(new (std::nothrow) GroupInfo[MAX_DEPTH + 1 - kFastGroups]);
        if (_group_info_more == nullptr) {
            CHECK(false) << what << (name.empty() ? "" : "=")
                         << base::StringPiece(name.data(), name.size());
            _stream->set_bad();
            return nullptr;
        }
    }
    ++_ndepth;
    GroupInfo& group = current_group();
    group = GroupInfo();
    group.output_offset = _stream->pushed_bytes();
    return &group;
}

void Serializer::pop_group() {
    if (_ndepth == 0) {
        CHECK(false) << "Nothing to pop";
        return;
    }
    --_ndepth;
}

template <typename T>
void Serializer::add_primitive(const StringWrapper& name, FieldType type, T value) {
    if (name.empty()) {
        add_primitive(type, value);
        return;
    }
    if (!admit(name, type)) {
        return;
    }
    uint8_t record[FIELD_FIXED_HEAD_SIZE + MAX_NAME_LENGTH + 1 + sizeof(T)];
    record[0] = static_cast<uint8_t>(type);
    record[1] = static_cast<uint8_t>(name.size() + 1);
    const size_t used = put_name(record, FIELD_FIXED_HEAD_SIZE, name);
    put_little_endian(record + used, value);
    _stream->append(record, used + sizeof(T));
}

template <typename T>
void Serializer::add_primitive(FieldType type, T value) {
    if (!admit(StringWrapper(nullptr, 0), type)) {
        return;
    }
    uint8_t record[FIELD_FIXED_HEAD_SIZE + sizeof(T)];
    if (current_group().isomorphic) {
        put_little_endian(record, value);
        _stream->append(record, sizeof(T));
        return;
    }
    record[0] = static_cast<uint8_t>(type);
    record[1] = 0;
    put_little_endian(record + FIELD_FIXED_HEAD_SIZE, value);
    _stream->append(record, sizeof(record));
}

template <typename T>
void Serializer::add_multiple(FieldType type, const T* values, size_t n) {
    if (!_stream->good()) {
        return;
    }
    GroupInfo& group = current_group();
    if (n > UINT32_MAX || !array_add_item(_stream, group, type, static_cast<uint32_t>(n))) {
        _stream->set_bad();
        return;
    }
    const size_t kBatch = 128;
    const size_t record_size = (group.isomorphic ? 0 : FIELD_FIXED_HEAD_SIZE) + sizeof(T);
    uint8_t batch[kBatch * (FIELD_FIXED_HEAD_SIZE + sizeof(T))];
    for (size_t done = 0; done < n;) {
        const size_t count = std::min(kBatch, n - done);
        uint8_t* out = batch;
        for (size_t i = 0; i < count; ++i) {
            if (!group.isomorphic) {
                out[0] = static_cast<uint8_t>(type);
                out[1] = 0;
            }
            put_little_endian(out + record_size - sizeof(T), values[done + i]);
            out += record_size;
        }
        _stream->append(batch, count * record_size);
        done += count;
    }
}

#define VELPACK_DEFINE_PRIMITIVE(name_suffix, type_code, value_type)                          \
    void Serializer::add_##name_suffix(const StringWrapper& name, value_type value) {         \
        add_primitive<value_type>(name, type_code, value);                                    \
    }                                                                                         \
    void Serializer::add_##name_suffix(value_type value) {                                    \
        add_primitive<value_type>(type_code, value);                                          \
    }                                                                                         \
    void Serializer::add_multiple_##name_suffix(const value_type* values, size_t n) {         \
        add_multiple<value_type>(type_code, values, n);                                       \
    }

VELPACK_DEFINE_PRIMITIVE(int8, FIELD_INT8, int8_t)
VELPACK_DEFINE_PRIMITIVE(int16, FIELD_INT16, int16_t)
VELPACK_DEFINE_PRIMITIVE(int32, FIELD_INT32, int32_t)
VELPACK_DEFINE_PRIMITIVE(int64, FIELD_INT64, int64_t)
VELPACK_DEFINE_PRIMITIVE(uint8, FIELD_UINT8, uint8_t)
VELPACK_DEFINE_PRIMITIVE(uint16, FIELD_UINT16, uint16_t)
VELPACK_DEFINE_PRIMITIVE(uint32, FIELD_UINT32, uint32_t)
VELPACK_DEFINE_PRIMITIVE(uint64, FIELD_UINT64, uint64_t)
VELPACK_DEFINE_PRIMITIVE(float, FIELD_FLOAT, float)
VELPACK_DEFINE_PRIMITIVE(double, FIELD_DOUBLE, double)

#undef VELPACK_DEFINE_PRIMITIVE

// A bool is written as one byte, 0 or 1, whatever its representation in memory.
void Serializer::add_bool(const StringWrapper& name, bool value) {
    add_primitive<uint8_t>(name, FIELD_BOOL, value ? 1 : 0);
}
void Serializer::add_bool(bool value) { add_primitive<uint8_t>(FIELD_BOOL, value ? 1 : 0); }
void Serializer::add_multiple_bool(const bool* values, size_t n) {
    add_multiple<bool>(FIELD_BOOL, values, n);
}

void Serializer::add_bytes(const StringWrapper& name, FieldType type, const char* data,
                           size_t size, size_t terminator) {
    if (!_stream->good()) {
        return;
    }
    const uint64_t value_size = static_cast<uint64_t>(size) + terminator;
    if (value_size > UINT32_MAX) {
        CHECK(false) << "Too long " << type2str(type) << " of " << size << " bytes";
        _stream->set_bad();
        return;
    }
    if (!admit(name, type)) {
        return;
    }
    uint8_t record[FIELD_LONG_HEAD_SIZE + MAX_NAME_LENGTH + 1];
    const uint8_t name_size = name.empty() ? 0 : static_cast<uint8_t>(name.size() + 1);
    size_t used;
    if (value_size <= static_cast<uint64_t>(MAX_SHORT_VALUE_SIZE)) {
        record[0] = static_cast<uint8_t>(type | FIELD_SHORT_MASK);
        record[1] = name_size;
        record[2] = static_cast<uint8_t>(value_size);
        used = FIELD_SHORT_HEAD_SIZE;
    } else {
        record[0] = static_cast<uint8_t>(type);
        record[1] = name_size;
        put_little_endian(record + 2, static_cast<uint32_t>(value_size));
        used = FIELD_LONG_HEAD_SIZE;
    }
    if (name_size != 0) {
        used = put_name(record, used, name);
    }
    _stream->append(record, used);
    _stream->append(data, size);
    if (terminator != 0) {
        _stream->push_back('\0');
    }
}

void Serializer::add_string(const StringWrapper& name, const StringWrapper& value) {
    add_bytes(name, FIELD_STRING, value.data(), value.size(), 1);
}
void Serializer::add_string(const StringWrapper& value) {
    add_bytes(StringWrapper(nullptr, 0), FIELD_STRING, value.data(), value.size(), 1);
}
void Serializer::add_binary(const StringWrapper& name, const std::string& value) {
    add_bytes(name, FIELD_BINARY, value.data(), value.size(), 0);
}
void Serializer::add_binary(const StringWrapper& name, const void* data, size_t size) {
    add_bytes(name, FIELD_BINARY, static_cast<const char*>(data), size, 0);
}
void Serializer::add_binary(const std::string& value) {
    add_bytes(StringWrapper(nullptr, 0), FIELD_BINARY, value.data(), value.size(), 0);
}
void Serializer::add_binary(const void* data, size_t size) {
    add_bytes(StringWrapper(nullptr, 0), FIELD_BINARY, static_cast<const char*>(data), size, 0);
}

void Serializer::add_null(const StringWrapper& name) {
    if (name.empty()) {
        add_null();
        return;
    }
    if (!admit(name, FIELD_NULL)) {
        return;
    }
    uint8_t record[FIELD_FIXED_HEAD_SIZE + MAX_NAME_LENGTH + 2];
    record[0] = FIELD_NULL;
    record[1] = static_cast<uint8_t>(name.size() + 1);
    size_t used = put_name(record, FIELD_FIXED_HEAD_SIZE, name);
    record[used++] = 0;
    _stream->append(record, used);
}

void Serializer::add_null() { ++current_group().pending_null_count; }

void Serializer::add_empty_array(const StringWrapper& name) {
    if (!admit(name, FIELD_ARRAY)) {
        return;
    }
    uint8_t record[FIELD_LONG_HEAD_SIZE + MAX_NAME_LENGTH + 1 + 4];
    record[0] = FIELD_ARRAY;
    record[1] = name.empty() ? 0 : static_cast<uint8_t>(name.size() + 1);
    put_little_endian(record + 2, static_cast<uint32_t>(4));
    size_t used = name.empty() ? FIELD_LONG_HEAD_SIZE : put_name(record, FIELD_LONG_HEAD_SIZE, name);
    put_little_endian(record + used, static_cast<uint32_t>(0));
    _stream->append(record, used + 4);
}

void Serializer::add_empty_array() { add_empty_array(StringWrapper(nullptr, 0)); }

void Serializer::begin_object(const StringWrapper& name) {
    if (name.empty()) {
        begin_object();
        return;
    }
    if (!admit(name, FIELD_OBJECT)) {
        return;
    }
    GroupInfo* group = push_group("Fail to push object", name);
    if (group == nullptr) {
        return;
    }
    group->name_size = static_cast<uint8_t>(name.size() + 1);
    group->head_area = _stream->reserve(FIELD_LONG_HEAD_SIZE);
    _stream->append(name.data(), name.size());
    _stream->push_back('\0');
    group->items_head_area = _stream->reserve(4);
}

void Serializer::begin_object() {
    if (!admit(StringWrapper(nullptr, 0), FIELD_OBJECT)) {
        return;
    }
    GroupInfo* group = push_group("Fail to push object", StringWrapper(nullptr, 0));
    if (group == nullptr) {
        return;
    }
    group->head_area = _stream->reserve(FIELD_LONG_HEAD_SIZE + 4);
}

void Serializer::begin_array_internal(const StringWrapper& name, FieldType item_type,
                                      bool dunpack) {
    if (!admit(name, FIELD_ARRAY)) {
        return;
    }
    GroupInfo* group = push_group("Fail to push array", StringWrapper(nullptr, 0));
    if (group == nullptr) {
        return;
    }
    group->type = FIELD_ARRAY;
    group->item_type = static_cast<uint8_t>(item_type);
    group->name_size = name.empty() ? 0 : static_cast<uint8_t>(name.size() + 1);
    group->head_area = _stream->reserve(FIELD_LONG_HEAD_SIZE);
    if (!name.empty()) {
        _stream->append(name.data(), name.size());
        _stream->push_back('\0');
    }
    if (dunpack && fixed_width(static_cast<uint8_t>(item_type)) != 0) {
        group->isomorphic = true;
        _stream->push_back(static_cast<char>(item_type));
    } else {
        group->items_head_area = _stream->reserve(4);
    }
}

void Serializer::begin_velpack_array(const StringWrapper& name, FieldType item_type) {
    begin_array_internal(name, item_type, false);
}
void Serializer::begin_velpack_array(FieldType item_type) {
    begin_array_internal(StringWrapper(nullptr, 0), item_type, false);
}
void Serializer::begin_dunpack_array(const StringWrapper& name, FieldType item_type) {
    begin_array_internal(name, item_type, true);
}
void Serializer::begin_dunpack_array(FieldType item_type) {
    begin_array_internal(StringWrapper(nullptr, 0), item_type, true);
}

namespace {

// The 6-byte long head {type, name_size, value_size}.
void put_long_head(uint8_t* out, uint8_t type, uint8_t name_size, size_t value_size) {
    out[0] = type;
    out[1] = name_size;
    put_little_endian(out + 2, static_cast<uint32_t>(value_size));
}

}  // namespace

void Serializer::end_object_internal(bool objectisoarray) {
    if (!_stream->good()) {
        return;
    }
    GroupInfo& group = current_group();
    if (group.type != FIELD_OBJECT) {
        CHECK(false) << (objectisoarray ? "end_object_iso()" : "end_object()") << " is called on "
                     << group;
        _stream->set_bad();
        return;
    }
    const uint8_t type = objectisoarray ? FIELD_OBJECTISOARRAY : FIELD_OBJECT;
    const size_t written = _stream->pushed_bytes() - group.output_offset;
    uint8_t head[FIELD_LONG_HEAD_SIZE + 4];
    if (group.name_size != 0) {
        put_long_head(head, type, group.name_size,
                      written - group.name_size - FIELD_LONG_HEAD_SIZE);
        _stream->assign(group.head_area, head);
        put_little_endian(head, group.item_count);
        _stream->assign(group.items_head_area, head);
    } else {
        put_long_head(head, type, 0, written - FIELD_LONG_HEAD_SIZE);
        put_little_endian(head + FIELD_LONG_HEAD_SIZE, group.item_count);
        _stream->assign(group.head_area, head);
    }
    pop_group();
}

void Serializer::end_object() { end_object_internal(false); }
void Serializer::end_object_iso() { end_object_internal(true); }

void Serializer::end_array() {
    if (!_stream->good()) {
        return;
    }
    GroupInfo& group = current_group();
    if (group.type != FIELD_ARRAY) {
        CHECK(false) << "end_array() is called on " << group;
        _stream->set_bad();
        return;
    }
    if (group.item_count == 0 && group.pending_null_count == 0) {
        _stream->backup(_stream->pushed_bytes() - group.output_offset);
        pop_group();
        --current_group().item_count;
        return;
    }
    uint8_t type;
    if (group.isomorphic) {
        type = FIELD_ISOARRAY;
    } else {
        add_pending_nulls(_stream, group);
        uint8_t count[4];
        put_little_endian(count, group.item_count);
        _stream->assign(group.items_head_area, count);
        type = FIELD_ARRAY;
    }
    uint8_t head[FIELD_LONG_HEAD_SIZE];
    put_long_head(head, type, group.name_size,
                  _stream->pushed_bytes() - group.output_offset - group.name_size -
                      FIELD_LONG_HEAD_SIZE);
    _stream->assign(group.head_area, head);
    pop_group();
}

}  // namespace velpack
