#include "velpack2pb/velpack/parser.h"

#include <endian.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "base/logging.h"
#include "velpack2pb/velpack/fault_log.h"

namespace velpack {


namespace {

// Strings grow by at most this many bytes at a time while they are read.
const size_t kReadPieceSize = 64 * 1024;

const char* printable(const char* var) { return var == nullptr ? "" : var; }

}  // namespace

// ---- InputStream ----

bool InputStream::next_chunk() {
    const void* data = nullptr;
    int size = 0;
    while (_zc_stream->Next(&data, &size)) {
        if (size > 0) {
            _data = data;
            _size = size;
            return true;
        }
    }
    _data = nullptr;
    _size = 0;
    return false;
}

size_t InputStream::popn(size_t n) {
    size_t done = 0;
    while (done < n) {
        if (_size == 0 && !next_chunk()) {
            break;
        }
        const size_t take = std::min(n - done, static_cast<size_t>(_size));
        _data = static_cast<const char*>(_data) + take;
        _size -= static_cast<int>(take);
        done += take;
    }
    _popped_bytes += done;
    return done;
}

size_t InputStream::cutn(void* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (_size == 0 && !next_chunk()) {
            break;
        }
        const size_t take = std::min(n - done, static_cast<size_t>(_size));
        memcpy(static_cast<char*>(out) + done, _data, take);
        _data = static_cast<const char*>(_data) + take;
        _size -= static_cast<int>(take);
        done += take;
    }
    _popped_bytes += done;
    return done;
}

size_t InputStream::cutn(std::string* out, size_t n) {
    out->clear();
    while (out->size() < n) {
        const size_t old_size = out->size();
        const size_t piece = std::min(n - old_size, kReadPieceSize);
        out->resize(old_size + piece);
        const size_t got = cutn(&(*out)[old_size], piece);
        if (got < piece) {
            out->resize(old_size + got);
            break;
        }
    }
    return out->size();
}

base::StringPiece InputStream::ref_cut(std::string* aux, size_t n) {
    if (_size == 0) {
        next_chunk();
    }
    if (static_cast<size_t>(_size) >= n) {
        const char* begin = static_cast<const char*>(_data);
        _data = begin + n;
        _size -= static_cast<int>(n);
        _popped_bytes += n;
        return base::StringPiece(begin, n);
    }
    cutn(aux, n);
    return base::StringPiece(*aux);
}

int InputStream::peek1() {
    if (_size == 0 && !next_chunk()) {
        return -1;
    }
    return *static_cast<const uint8_t*>(_data);
}

// ---- unbox ----

size_t unbox(InputStream* stream) {
    uint8_t head[FIELD_LONG_HEAD_SIZE];
    if (stream->cutn(head, sizeof(head)) != sizeof(head)) {
        VELPACK_LOG_FAULT() << "Input buffer is not enough";
        return 0;
    }
    if (head[0] != FIELD_OBJECT) {
        VELPACK_LOG_FAULT() << "type=" << type2str(head[0]) << " is not object";
        return 0;
    }
    if (head[1] != 0) {
        VELPACK_LOG_FAULT() << "The object should not have name";
        return 0;
    }
    uint32_t value_size;
    memcpy(&value_size, head + 2, sizeof(value_size));
    return le32toh(value_size);
}

// ---- walking the items of an object or array ----

namespace {

struct ItemHead {
    uint8_t type_byte;
    FieldType type;  // bit 7 cleared for a short head
    uint32_t name_size;
    uint32_t value_size;
};

enum SettleResult { SETTLED, NOT_FULLY_CONSUMED, OVER_POPPED, INPUT_ENDED };

// Skips the current value when the caller left it untouched; tells whether the stream now stands
// at `expected`, where the value ends.
SettleResult settle(InputStream* stream, size_t expected, size_t value_size) {
    const size_t position = stream->popped_bytes();
    if (position == expected) {
        return SETTLED;
    }
    if (position + value_size == expected) {
        return stream->popn(value_size) == value_size ? SETTLED : INPUT_ENDED;
    }
    return position < expected ? NOT_FULLY_CONSUMED : OVER_POPPED;
}

// Reads the head of the next live item of a group ending at `end`, skipping deleted items, and
// sets *expected to where that item's value ends. False at the end of the group, and on a fault
// (logged, stream made bad).
bool read_next_head(InputStream* stream, size_t* expected, size_t end, ItemHead* head) {
    while (true) {
        if (*expected >= end) {
            return false;
        }
        const size_t left = end - *expected;
        const int first = stream->peek1();
        int head_size = FIELD_LONG_HEAD_SIZE;
        if (first >= 0 && fixed_width(static_cast<uint8_t>(first)) != 0) {
            head_size = FIELD_FIXED_HEAD_SIZE;
        } else if (first >= 0 && (first & FIELD_SHORT_MASK) != 0) {
            head_size = FIELD_SHORT_HEAD_SIZE;
        }
        uint8_t bytes[FIELD_LONG_HEAD_SIZE];
        if (first < 0 || stream->cutn(bytes, head_size) != static_cast<size_t>(head_size)) {
            VELPACK_LOG_FAULT() << "buffer(size=" << left << ") is not enough";
            stream->set_bad();
            return false;
        }
        head->type_byte = bytes[0];
        head->name_size = bytes[1];
        if (head_size == FIELD_FIXED_HEAD_SIZE) {
            head->type = static_cast<FieldType>(bytes[0]);
            head->value_size = static_cast<uint32_t>(fixed_width(bytes[0]));
        } else if (head_size == FIELD_SHORT_HEAD_SIZE) {
            head->type = static_cast<FieldType>(bytes[0] & ~FIELD_SHORT_MASK);
            head->value_size = bytes[2];
        } else {
            uint32_t value_size;
            memcpy(&value_size, bytes + 2, sizeof(value_size));
            head->type = static_cast<FieldType>(bytes[0]);
            head->value_size = le32toh(value_size);
        }
        const uint64_t item_size =
            static_cast<uint64_t>(head_size) + head->name_size + head->value_size;
        if (left < item_size) {
            VELPACK_LOG_FAULT() << "buffer(size=" << left << ") is not enough";
            stream->set_bad();
            return false;
        }
        *expected += item_size;
        if ((head->type_byte & FIELD_NON_DELETED_MASK) != 0) {
            return true;
        }
        // A deleted item: never reported.
        const size_t skip = head->name_size + head->value_size;
        if (stream->popn(skip) != skip) {
            VELPACK_LOG_FAULT() << "buffer(size=" << left << ") is not enough";
            stream->set_bad();
            return false;
        }
    }
}

// Starts a group of `size` bytes at the stream's position by reading its 4-byte count.
bool read_count(InputStream* stream, size_t size, uint32_t* count) {
    if (!stream->good()) {
        return false;
    }
    if (size < sizeof(*count) || !stream->cut_packed_pod(count)) {
        VELPACK_LOG_FAULT() << "buffer(size=" << size << ") is not enough";
        stream->set_bad();
        return false;
    }
    *count = le32toh(*count);
    return true;
}

}  // namespace

// ---- ObjectIterator ----

void ObjectIterator::reset(InputStream* stream) {
    _current_field.name = base::StringPiece();
    _current_field.value = UnparsedValue();
    _field_count = 0;
    _stream = stream;
    _expected_popped_bytes = 0;
    _expected_popped_end = 0;
}

void ObjectIterator::init(InputStream* stream, size_t size) {
    reset(stream);
    if (stream == nullptr) {
        return;
    }
    const size_t start = stream->popped_bytes();
    _expected_popped_bytes = start + sizeof(_field_count);
    _expected_popped_end = start + size;
    if (read_count(stream, size, &_field_count)) {
        _current_field.value.set(FIELD_UNKNOWN, stream, 0);
        ++*this;
    }
}

ObjectIterator& ObjectIterator::operator++() {
    if (_stream == nullptr) {
        return *this;
    }
    const size_t value_size = _current_field.value.size();
    const base::StringPiece name = _current_field.name;
    _current_field.value = UnparsedValue();
    _current_field.name = base::StringPiece();
    if (!_stream->good()) {
        return *this;
    }
    switch (settle(_stream, _expected_popped_bytes, value_size)) {
    case SETTLED:
        break;
    case NOT_FULLY_CONSUMED:
        VELPACK_LOG_FAULT() << "value of name=" << name << " is not fully consumed, expected="
                                << _expected_popped_bytes
                                << " actually=" << _stream->popped_bytes();
        _stream->set_bad();
        return *this;
    case OVER_POPPED:
        VELPACK_LOG_FAULT() << "Over popped in value of name=" << name
                                << " expected=" << _expected_popped_bytes
                                << " actually=" << _stream->popped_bytes();
        _stream->set_bad();
        return *this;
    case INPUT_ENDED:
        VELPACK_LOG_FAULT() << "value of name=" << name << " ends after the input";
        _stream->set_bad();
        return *this;
    }
    ItemHead head;
    if (!read_next_head(_stream, &_expected_popped_bytes, _expected_popped_end, &head)) {
        return *this;
    }
    if (head.name_size > 0) {
        const base::StringPiece bytes = _stream->ref_cut(&_name_backup_string, head.name_size);
        if (bytes.size() != head.name_size) {
            VELPACK_LOG_FAULT() << "name of an item ends after the input";
            _stream->set_bad();
            return *this;
        }
        _current_field.name = bytes.substr(0, head.name_size - 1);
    }
    _current_field.value.set(head.type, _stream, head.value_size);
    return *this;
}

// ---- ArrayIterator ----

void ArrayIterator::reset(InputStream* stream) {
    _current_field = UnparsedValue();
    _item_count = 0;
    _stream = stream;
    _expected_popped_bytes = 0;
    _expected_popped_end = 0;
}

void ArrayIterator::init(InputStream* stream, size_t size) {
    reset(stream);
    if (stream == nullptr) {
        return;
    }
    const size_t start = stream->popped_bytes();
    _expected_popped_bytes = start + sizeof(_item_count);
    _expected_popped_end = start + size;
    if (read_count(stream, size, &_item_count)) {
        _current_field.set(FIELD_UNKNOWN, stream, 0);
        ++*this;
    }
}

ArrayIterator& ArrayIterator::operator++() {
    if (_stream == nullptr) {
        return *this;
    }
    const size_t value_size = _current_field.size();
    _current_field = UnparsedValue();
    if (!_stream->good()) {
        return *this;
    }
    switch (settle(_stream, _expected_popped_bytes, value_size)) {
    case SETTLED:
        break;
    case NOT_FULLY_CONSUMED:
        VELPACK_LOG_FAULT() << "previous value is not fully consumed, expected="
                                << _expected_popped_bytes
                                << " actually=" << _stream->popped_bytes();
        _stream->set_bad();
        return *this;
    case OVER_POPPED:
        VELPACK_LOG_FAULT() << "Over popped in previous value, expected="
                                << _expected_popped_bytes
                                << " actually=" << _stream->popped_bytes();
        _stream->set_bad();
        return *this;
    case INPUT_ENDED:
        VELPACK_LOG_FAULT() << "previous value ends after the input";
        _stream->set_bad();
        return *this;
    }
    ItemHead head;
    if (!read_next_head(_stream, &_expected_popped_bytes, _expected_popped_end, &head)) {
        return *this;
    }
    if (_stream->popn(head.name_size) != head.name_size) {
        VELPACK_LOG_FAULT() << "name of an item ends after the input";
        _stream->set_bad();
        return *this;
    }
    _current_field.set(head.type, _stream, head.value_size);
    return *this;
}

// ---- ISOArrayIterator ----

void ISOArrayIterator::reset(InputStream* stream) {
    _current_item = UnparsedValue();
    _stream = stream;
    _item_type = FIELD_UNKNOWN;
    _item_size = 0;
    _item_count = 0;
    _left_item_count = 0;
    _expected_popped_bytes = 0;
}

void ISOArrayIterator::init(InputStream* stream, size_t size) {
    reset(stream);
    if (stream == nullptr || !stream->good()) {
        return;
    }
    uint8_t item_type = 0;
    if (size < 1 || !stream->cut_packed_pod(&item_type)) {
        VELPACK_LOG_FAULT() << "buffer(size=" << size << ") is not enough";
        stream->set_bad();
        return;
    }
    _item_size = static_cast<size_t>(fixed_width(item_type));
    if (_item_size == 0 || (size - 1) % _item_size != 0) {
        VELPACK_LOG_FAULT() << "isoarray of " << type2str(item_type) << " holds " << size - 1
                                << " bytes of values";
        stream->set_bad();
        return;
    }
    _item_type = static_cast<FieldType>(item_type);
    _item_count = (size - 1) / _item_size;
    _left_item_count = _item_count;
    _expected_popped_bytes = stream->popped_bytes();
    _current_item.set(FIELD_UNKNOWN, stream, 0);
    ++*this;
}

ISOArrayIterator& ISOArrayIterator::operator++() {
    if (_stream == nullptr) {
        return *this;
    }
    const size_t value_size = _current_item.size();
    _current_item = UnparsedValue();
    if (!_stream->good()) {
        return *this;
    }
    const SettleResult settled = settle(_stream, _expected_popped_bytes, value_size);
    if (settled != SETTLED) {
        VELPACK_LOG_FAULT() << "previous item of an isoarray is not consumed exactly, expected="
                                << _expected_popped_bytes
                                << " actually=" << _stream->popped_bytes();
        _stream->set_bad();
        return *this;
    }
    if (_left_item_count == 0) {
        return *this;
    }
    --_left_item_count;
    _expected_popped_bytes += _item_size;
    _current_item.set(_item_type, _stream, _item_size);
    return *this;
}

ObjectIterator UnparsedValue::as_object() const { return ObjectIterator(*this); }
ArrayIterator UnparsedValue::as_array() const { return ArrayIterator(*this); }
ISOArrayIterator UnparsedValue::as_iso_array() const { return ISOArrayIterator(*this); }

// ---- conversions ----

namespace {

// A value read in its own kind.
struct Number {
    enum Kind { SIGNED, UNSIGNED, BOOLEAN, FLOATING, NONE };
    Kind kind = NONE;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
    const char* width = "";  // "int8", ..., "float", "double": names the value in messages
    bool is_uint64 = false;
};

// Reads one value of T, stored little-endian; false when the input ends first.
template <typename T>
bool cut_little_endian(InputStream* stream, T* value) {
    uint64_t bits = 0;
    uint8_t bytes[sizeof(T)];
    if (!stream->cut_packed_pod(&bytes)) {
        return false;
    }
    for (size_t i = sizeof(T); i > 0; --i) {
        bits = (bits << 8) | bytes[i - 1];
    }
    if constexpr (std::is_same<T, float>::value) {
        const uint32_t narrow = static_cast<uint32_t>(bits);
        memcpy(value, &narrow, sizeof(T));
    } else if constexpr (std::is_same<T, double>::value) {
        memcpy(value, &bits, sizeof(T));
    } else {
        *value = static_cast<T>(bits);
    }
    return true;
}

// A value of T read as a number of its kind.
template <typename T>
Number read_as(InputStream* stream, Number::Kind kind, const char* width, bool* complete) {
    Number n;
    T v = 0;
    *complete = cut_little_endian(stream, &v);
    n.kind = kind;
    n.width = width;
    if (kind == Number::FLOATING) {
        n.d = static_cast<double>(v);
    } else {
        n.s = static_cast<int64_t>(v);
        n.u = static_cast<uint64_t>(v);
    }
    return n;
}

// Reads a value of a number type; NONE (nothing consumed) for any other type, and for a value
// whose bytes the input does not hold (the stream is then made bad).
Number read_number(FieldType type, InputStream* stream) {
    bool complete = true;
    Number n;
    switch (type) {
    case FIELD_INT8:
        n = read_as<int8_t>(stream, Number::SIGNED, "int8", &complete);
        break;
    case FIELD_INT16:
        n = read_as<int16_t>(stream, Number::SIGNED, "int16", &complete);
        break;
    case FIELD_INT32:
        n = read_as<int32_t>(stream, Number::SIGNED, "int32", &complete);
        break;
    case FIELD_INT64:
        n = read_as<int64_t>(stream, Number::SIGNED, "int64", &complete);
        break;
    case FIELD_UINT8:
        n = read_as<uint8_t>(stream, Number::UNSIGNED, "uint8", &complete);
        break;
    case FIELD_UINT16:
        n = read_as<uint16_t>(stream, Number::UNSIGNED, "uint16", &complete);
        break;
    case FIELD_UINT32:
        n = read_as<uint32_t>(stream, Number::UNSIGNED, "uint32", &complete);
        break;
    case FIELD_UINT64:
        n = read_as<uint64_t>(stream, Number::UNSIGNED, "uint64", &complete);
        break;
    case FIELD_BOOL:
        n = read_as<uint8_t>(stream, Number::BOOLEAN, "bool", &complete);
        break;
    case FIELD_FLOAT:
        n = read_as<float>(stream, Number::FLOATING, "float", &complete);
        break;
    case FIELD_DOUBLE:
        n = read_as<double>(stream, Number::FLOATING, "double", &complete);
        break;
    default:
        return n;
    }
    n.is_uint64 = type == FIELD_UINT64;
    if (!complete) {
        VELPACK_LOG_FAULT() << "value of type=" << type2str(type) << " ends after the input";
        stream->set_bad();
        n.kind = Number::NONE;
    }
    return n;
}

// The conversion faults, each logged and making the stream bad.
void cannot_set_type(InputStream* stream, FieldType type, const char* var) {
    if (stream->good()) {
        VELPACK_LOG_FAULT() << "Can't set type=" << type2str(type) << " to " << printable(var);
    }
    stream->set_bad();
}

void cannot_set_value(InputStream* stream, const Number& n, const char* var) {
    if (n.kind == Number::FLOATING) {
        VELPACK_LOG_FAULT() << "Can't set " << n.width << '=' << n.d << " to " << printable(var);
    } else {
        VELPACK_LOG_FAULT() << "Can't set " << n.width << '=' << n.s << " to " << printable(var);
    }
    stream->set_bad();
}

void overflows(InputStream* stream, const char* width, const Number& n, const char* var) {
    VELPACK_LOG_FAULT() << width << '=' << (n.kind == Number::SIGNED ? std::to_string(n.s)
                                                                          : std::to_string(n.u))
                            << " to " << printable(var) << " overflows";
    stream->set_bad();
}

}  // namespace

namespace {

// Reads the value for an integer or bool destination: true with *n of kind SIGNED, UNSIGNED or
// BOOLEAN; false, with the fault reported, for a floating value or one of no number type.
bool read_integer(FieldType type, InputStream* stream, const char* var, Number* n) {
    *n = read_number(type, stream);
    if (n->kind == Number::FLOATING) {
        cannot_set_value(stream, *n, var);
        return false;
    }
    if (n->kind == Number::NONE) {
        cannot_set_type(stream, type, var);
        return false;
    }
    return true;
}

}  // namespace

int64_t UnparsedValue::as_int64(const char* var) const {
    Number n;
    if (!read_integer(_type, _stream, var, &n)) {
        return 0;
    }
    if (n.kind != Number::UNSIGNED) {
        return n.s;
    }
    if (n.u > static_cast<uint64_t>(INT64_MAX)) {
        overflows(_stream, "uint64", n, var);
        return INT64_MAX;
    }
    return static_cast<int64_t>(n.u);
}

uint64_t UnparsedValue::as_uint64(const char* var) const {
    Number n;
    if (!read_integer(_type, _stream, var, &n)) {
        return 0;
    }
    if (n.kind == Number::SIGNED && n.s < 0) {
        cannot_set_value(_stream, n, var);
        return 0;
    }
    return n.u;
}

int32_t UnparsedValue::as_int32(const char* var) const {
    Number n;
    if (!read_integer(_type, _stream, var, &n)) {
        return 0;
    }
    if (n.kind == Number::UNSIGNED) {
        if (n.u > static_cast<uint64_t>(INT32_MAX)) {
            overflows(_stream, n.is_uint64 ? "uint64" : "uint32", n, var);
            return INT32_MAX;
        }
        return static_cast<int32_t>(n.u);
    }
    if (n.s > INT32_MAX) {
        overflows(_stream, "int64", n, var);
        return INT32_MAX;
    }
    if (n.s < INT32_MIN) {
        VELPACK_LOG_FAULT() << "int64=" << n.s << " to " << printable(var) << " underflows";
        _stream->set_bad();
        return INT32_MIN;
    }
    return static_cast<int32_t>(n.s);
}

uint32_t UnparsedValue::as_uint32(const char* var) const {
    Number n;
    if (!read_integer(_type, _stream, var, &n)) {
        return 0;
    }
    if (n.kind == Number::SIGNED && (n.s < 0 || n.s > static_cast<int64_t>(UINT32_MAX))) {
        cannot_set_value(_stream, n, var);
        return 0;
    }
    if (n.u > UINT32_MAX) {
        overflows(_stream, "uint64", n, var);
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(n.u);
}

bool UnparsedValue::as_bool(const char* var) const {
    Number n;
    return read_integer(_type, _stream, var, &n) && n.u != 0;
}

double UnparsedValue::as_double(const char* var) const {
    if (_type != FIELD_FLOAT && _type != FIELD_DOUBLE) {
        cannot_set_type(_stream, _type, var);
        return 0;
    }
    const Number n = read_number(_type, _stream);
    return n.kind == Number::FLOATING ? n.d : 0;
}

float UnparsedValue::as_float(const char* var) const {
    return static_cast<float>(as_double(var));
}

// ---- strings and binaries ----

bool UnparsedValue::cut_text(char* buf, size_t cap, size_t length, size_t terminator,
                             const char* var) const {
    if (cap < length) {
        VELPACK_LOG_FAULT() << "Not enough output buffer for " << printable(var);
        return false;
    }
    if (_stream->cutn(buf, length) != length || _stream->popn(terminator) != terminator) {
        VELPACK_LOG_FAULT() << "Not enough data for " << printable(var);
        _stream->set_bad();
        return false;
    }
    return true;
}

namespace {

// A string value has at least its terminating byte.
bool has_terminator(const UnparsedValue& value, const char* var) {
    if (value.size() > 0) {
        return true;
    }
    VELPACK_LOG_FAULT() << "string of size 0 for " << printable(var)
                            << " lacks its terminating byte";
    value.stream()->set_bad();
    return false;
}

// Reads `length` bytes and then `terminator` more (dropped) into *out.
bool cut_into_string(InputStream* stream, std::string* out, size_t length, size_t terminator,
                     const char* var) {
    if (stream->cutn(out, length) != length || stream->popn(terminator) != terminator) {
        VELPACK_LOG_FAULT() << "Not enough data for " << printable(var);
        stream->set_bad();
        return false;
    }
    return true;
}

}  // namespace

bool UnparsedValue::as_string(char* buf, size_t cap, const char* var) const {
    return has_terminator(*this, var) && cut_text(buf, cap, _size - 1, 1, var);
}

bool UnparsedValue::as_string(std::string* out, const char* var) const {
    if (!has_terminator(*this, var)) {
        out->clear();
        return false;
    }
    return cut_into_string(_stream, out, _size - 1, 1, var);
}

std::string UnparsedValue::as_string(const char* var) const {
    std::string out;
    as_string(&out, var);
    return out;
}

bool UnparsedValue::as_binary(char* buf, size_t cap, const char* var) const {
    return cut_text(buf, cap, _size, 0, var);
}

bool UnparsedValue::as_binary(std::string* out, const char* var) const {
    return cut_into_string(_stream, out, _size, 0, var);
}

std::string UnparsedValue::as_binary(const char* var) const {
    std::string out;
    as_binary(&out, var);
    return out;
}

std::ostream& operator<<(std::ostream& os, const UnparsedValue& value) {
    return os << type2str(value.type());
}

}  // namespace velpack
