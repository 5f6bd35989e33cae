#include "zelno-rpc/amf_io.h"

#include <string.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// ---- AMFInputStream ----

bool AMFInputStream::next_block() {
    while (_size <= 0) {
        const void* data = nullptr;
        int size = 0;
        if (!_zc_stream->Next(&data, &size)) {
            _data = nullptr;
            _size = 0;
            return false;
        }
        _data = (const char*)data;
        _size = size;
    }
    return true;
}

size_t AMFInputStream::cutn(void* out, size_t n) {
    char* dest = (char*)out;
    size_t left = n;
    while (left != 0 && (_size > 0 || next_block())) {
        const size_t take = left < (size_t)_size ? left : (size_t)_size;
        memcpy(dest, _data, take);
        dest += take;
        _data += take;
        _size -= (int)take;
        left -= take;
        _popped_bytes += take;
    }
    return n - left;
}

size_t AMFInputStream::cut_string(std::string* out, size_t n) {
    size_t left = n;
    while (left != 0 && (_size > 0 || next_block())) {
        const size_t take = left < (size_t)_size ? left : (size_t)_size;
        out->append(_data, take);
        _data += take;
        _size -= (int)take;
        left -= take;
        _popped_bytes += take;
    }
    return n - left;
}

size_t AMFInputStream::cut_u8(uint8_t* val) {
    if (_size > 0 || next_block()) {
        *val = (uint8_t)*_data;
        ++_data;
        --_size;
        ++_popped_bytes;
        return 1;
    }
    return 0;
}

namespace {

uint64_t LoadBigEndian(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void StoreBigEndian(uint64_t v, unsigned char* p, size_t n) {
    for (size_t i = n; i-- > 0;) {
        p[i] = (unsigned char)v;
        v >>= 8;
    }
}

}  // namespace

#define AMF_DEFINE_CUT(bits)                                                        \
    size_t AMFInputStream::cut_u##bits(uint##bits##_t* val) {                       \
        const size_t n = bits / 8;                                                  \
        if (_size >= (int)n) {                                                      \
            *val = (uint##bits##_t)LoadBigEndian((const unsigned char*)_data, n);   \
            _data += n;                                                             \
            _size -= (int)n;                                                        \
            _popped_bytes += n;                                                     \
            return n;                                                               \
        }                                                                           \
        unsigned char buf[8] = {0};                                                 \
        const size_t got = cutn(buf, n);                                            \
        *val = (uint##bits##_t)LoadBigEndian(buf, n);                               \
        return got;                                                                 \
    }
AMF_DEFINE_CUT(16)
AMF_DEFINE_CUT(32)
AMF_DEFINE_CUT(64)
#undef AMF_DEFINE_CUT

bool AMFInputStream::check_emptiness() { return !(_size > 0 || next_block()); }

// ---- AMFOutputStream ----

void AMFOutputStream::putn(const void* data, int n) {
    const char* src = (const char*)data;
    while (n > 0) {
        if (_size <= 0) {
            void* block = nullptr;
            int size = 0;
            if (!_zc_stream->Next(&block, &size)) {
                _data = nullptr;
                _size = 0;
                _good = false;
                return;
            }
            _data = (char*)block;
            _size = size;
            continue;
        }
        const int take = n < _size ? n : _size;
        memcpy(_data, src, take);
        _data += take;
        _size -= take;
        src += take;
        n -= take;
        _pushed_bytes += take;
    }
}

void AMFOutputStream::put_u8(uint8_t val) {
    if (_size > 0) {
        *_data++ = (char)val;
        --_size;
        ++_pushed_bytes;
        return;
    }
    putn(&val, 1);
}

void AMFOutputStream::put_u16(uint16_t val) {
    unsigned char buf[2];
    StoreBigEndian(val, buf, 2);
    putn(buf, 2);
}

void AMFOutputStream::put_u32(uint32_t val) {
    unsigned char buf[4];
    StoreBigEndian(val, buf, 4);
    putn(buf, 4);
}

void AMFOutputStream::put_u64(uint64_t val) {
    unsigned char buf[8];
    StoreBigEndian(val, buf, 8);
    putn(buf, 8);
}

void AMFOutputStream::done() {
    if (_size > 0) {
        _zc_stream->BackUp(_size);
    }
    _size = 0;
    _data = nullptr;
}

// ---- readers ----

namespace {

bool NotLongEnough() {
    LOG(ERROR) << "stream is not long enough";
    return false;
}

bool ReadMarker(AMFInputStream* stream, uint8_t* marker) {
    return stream->cut_u8(marker) == 1 || NotLongEnough();
}

bool ReadAMFShortStringBody(std::string* str, AMFInputStream* stream) {
    uint16_t len = 0;
    if (stream->cut_u16(&len) != 2) {
        return NotLongEnough();
    }
    str->clear();
    return stream->cut_string(str, len) == len || NotLongEnough();
}

bool ReadAMFLongStringBody(std::string* str, AMFInputStream* stream) {
    uint32_t len = 0;
    if (stream->cut_u32(&len) != 4) {
        return NotLongEnough();
    }
    str->clear();
    return stream->cut_string(str, len) == len || NotLongEnough();
}

bool ReadNumberPayload(double* val, AMFInputStream* stream) {
    uint64_t bits = 0;
    if (stream->cut_u64(&bits) != 8) {
        return NotLongEnough();
    }
    memcpy(val, &bits, sizeof(bits));
    return true;
}

bool ReadBoolPayload(bool* val, AMFInputStream* stream) {
    uint8_t byte = 0;
    if (stream->cut_u8(&byte) != 1) {
        return NotLongEnough();
    }
    *val = byte != 0;
    return true;
}

bool TooDeep() {
    LOG(ERROR) << "AMF values nest deeper than " << AMF_MAX_NESTING_DEPTH;
    return false;
}

bool NotSupported(uint8_t marker) {
    LOG(ERROR) << marker2str(marker) << " is not supported yet";
    return false;
}

// The payload of a number, boolean or string value.
struct Scalar {
    double number = 0;
    bool boolean = false;
    std::string str;
};

bool IsScalar(uint8_t marker) {
    return marker <= AMF_MARKER_STRING || marker == AMF_MARKER_LONG_STRING;
}

bool ReadScalarPayload(uint8_t marker, AMFInputStream* stream, Scalar* value) {
    switch (marker) {
    case AMF_MARKER_NUMBER:
        return ReadNumberPayload(&value->number, stream);
    case AMF_MARKER_BOOLEAN:
        return ReadBoolPayload(&value->boolean, stream);
    case AMF_MARKER_STRING:
        return ReadAMFShortStringBody(&value->str, stream);
    default:
        return ReadAMFLongStringBody(&value->str, stream);
    }
}

// Before the body of a nested object or array at `depth`: refuses values nested too deep and
// drops the class name of a typed object.
bool EnterNested(uint8_t marker, AMFInputStream* stream, int depth) {
    if (depth > AMF_MAX_NESTING_DEPTH) {
        return TooDeep();
    }
    if (marker == AMF_MARKER_TYPED_OBJECT) {
        std::string class_name;
        if (!ReadAMFShortStringBody(&class_name, stream)) {
            LOG(ERROR) << "Fail to read class_name";
        }
    }
    return true;
}

bool CheckObjectEnd(AMFInputStream* stream) {
    uint8_t marker = 0;
    if (!ReadMarker(stream, &marker)) {
        return false;
    }
    if (marker != AMF_MARKER_OBJECT_END) {
        LOG(ERROR) << "marker=" << (char)marker << " after empty name is not object end";
        return false;
    }
    return true;
}

// Where a value read into AMF values goes: a named field of an object, or a new item of an array.
// The field is made only when something is stored, so skipped values leave no trace.
class FieldSlot {
public:
    FieldSlot(AMFObject* obj, const std::string* name) : _obj(obj), _name(name), _arr(nullptr) {}
    explicit FieldSlot(AMFArray* arr) : _obj(nullptr), _name(nullptr), _arr(arr) {}
    AMFField* get() const { return _arr != nullptr ? _arr->AddField() : _obj->MutableField(*_name); }

private:
    AMFObject* _obj;
    const std::string* _name;
    AMFArray* _arr;
};

bool ReadAMFObjectBody(AMFObject* obj, AMFInputStream* stream, int depth);
bool ReadAMFEcmaArrayBody(AMFObject* obj, AMFInputStream* stream, int depth);
bool ReadAMFArrayBody(AMFArray* arr, AMFInputStream* stream, int depth);

// One value (marker and payload) into the slot; `depth` is the nesting level of the value.
bool ReadAMFValue(const FieldSlot& slot, AMFInputStream* stream, int depth) {
    uint8_t marker = 0;
    if (!ReadMarker(stream, &marker)) {
        return false;
    }
    if (IsScalar(marker)) {
        Scalar value;
        if (!ReadScalarPayload(marker, stream, &value)) {
            return false;
        }
        AMFField* field = slot.get();
        if (marker == AMF_MARKER_NUMBER) {
            field->SetNumber(value.number);
        } else if (marker == AMF_MARKER_BOOLEAN) {
            field->SetBool(value.boolean);
        } else {
            field->SetString(value.str);
        }
        return true;
    }
    switch (marker) {
    case AMF_MARKER_TYPED_OBJECT:
    case AMF_MARKER_OBJECT:
    case AMF_MARKER_ECMA_ARRAY:
    case AMF_MARKER_STRICT_ARRAY:
        if (!EnterNested(marker, stream, depth)) {
            return false;
        }
        if (marker == AMF_MARKER_STRICT_ARRAY) {
            return ReadAMFArrayBody(slot.get()->MutableArray(), stream, depth);
        }
        if (marker == AMF_MARKER_ECMA_ARRAY) {
            return ReadAMFEcmaArrayBody(slot.get()->MutableObject(), stream, depth);
        }
        return ReadAMFObjectBody(slot.get()->MutableObject(), stream, depth);
    case AMF_MARKER_NULL:
        slot.get()->SetNull();
        return true;
    case AMF_MARKER_UNDEFINED:
        slot.get()->SetUndefined();
        return true;
    case AMF_MARKER_UNSUPPORTED:
        slot.get()->SetUnsupported();
        return true;
    case AMF_MARKER_OBJECT_END:
        LOG(ERROR) << "object-end shouldn't be present here";
        return true;
    case AMF_MARKER_MOVIECLIP:
    case AMF_MARKER_REFERENCE:
    case AMF_MARKER_DATE:
    case AMF_MARKER_RECORDSET:
    case AMF_MARKER_XML_DOCUMENT:
    case AMF_MARKER_AVMPLUS_OBJECT:
        return NotSupported(marker);
    default:
        return true;  // markers above 0x11 carry no payload and store nothing
    }
}

// Properties until the end marker; an object whose input ends before its end marker is broken.
bool ReadAMFObjectBody(AMFObject* obj, AMFInputStream* stream, int depth) {
    std::string name;
    while (true) {
        if (!ReadAMFShortStringBody(&name, stream)) {
            return false;
        }
        if (name.empty()) {
            return CheckObjectEnd(stream);
        }
        if (!ReadAMFValue(FieldSlot(obj, &name), stream, depth + 1)) {
            return false;
        }
    }
}

bool ReadAMFEcmaArrayBody(AMFObject* obj, AMFInputStream* stream, int depth) {
    uint32_t count = 0;
    if (stream->cut_u32(&count) != 4) {
        return NotLongEnough();
    }
    std::string name;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ReadAMFShortStringBody(&name, stream)) {
            LOG(ERROR) << "Fail to read name from the stream";
            return false;
        }
        if (!ReadAMFValue(FieldSlot(obj, &name), stream, depth + 1)) {
            return false;
        }
    }
    return true;
}

bool ReadAMFArrayBody(AMFArray* arr, AMFInputStream* stream, int depth) {
    uint32_t count = 0;
    if (stream->cut_u32(&count) != 4) {
        return NotLongEnough();
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!ReadAMFValue(FieldSlot(arr), stream, depth + 1)) {
            return false;
        }
    }
    return true;
}

bool ExpectMarker(AMFInputStream* stream, uint8_t expected, const char* what) {
    uint8_t marker = 0;
    if (!ReadMarker(stream, &marker)) {
        return false;
    }
    if (marker != expected) {
        LOG(ERROR) << "Expected " << what << ", actually " << marker2str(marker);
        return false;
    }
    return true;
}

// ---- protobuf side ----

bool ReadMessageBody(Message* msg, AMFInputStream* stream, int depth);

bool FieldIs(const FieldDescriptor* field, FieldDescriptor::CppType type) {
    return field != nullptr && !field->is_repeated() && field->cpp_type() == type;
}

// One value into `field` of `msg`; both null to read and drop the value.
bool ReadMessageField(Message* msg, const FieldDescriptor* field, AMFInputStream* stream,
                      int depth) {
    uint8_t marker = 0;
    if (!ReadMarker(stream, &marker)) {
        return false;
    }
    const Reflection* reflection = msg != nullptr ? msg->GetReflection() : nullptr;
    if (IsScalar(marker)) {
        Scalar value;
        if (!ReadScalarPayload(marker, stream, &value)) {
            return false;
        }
        if (field == nullptr) {
            return true;
        }
        if (marker == AMF_MARKER_NUMBER) {
            if (FieldIs(field, FieldDescriptor::CPPTYPE_DOUBLE)) {
                reflection->SetDouble(msg, field, value.number);
            } else {
                uint64_t bits = 0;
                memcpy(&bits, &value.number, sizeof(bits));
                LOG(WARNING) << "Can't set double=" << bits << " to " << field->full_name();
            }
        } else if (marker == AMF_MARKER_BOOLEAN) {
            if (FieldIs(field, FieldDescriptor::CPPTYPE_BOOL)) {
                reflection->SetBool(msg, field, value.boolean);
            } else {
                LOG(WARNING) << "Can't set bool to " << field->full_name();
            }
        } else if (FieldIs(field, FieldDescriptor::CPPTYPE_STRING)) {
            reflection->SetString(msg, field, std::move(value.str));
        } else {
            LOG(WARNING) << "Can't set string=`" << value.str << "' to " << field->full_name();
        }
        return true;
    }
    switch (marker) {
    case AMF_MARKER_TYPED_OBJECT:
    case AMF_MARKER_OBJECT: {
        if (!EnterNested(marker, stream, depth)) {
            return false;
        }
        if (FieldIs(field, FieldDescriptor::CPPTYPE_MESSAGE)) {
            return ReadMessageBody(reflection->MutableMessage(msg, field), stream, depth);
        }
        if (field != nullptr) {
            LOG(WARNING) << "Can't set object to " << field->full_name();
        }
        return ReadMessageBody(nullptr, stream, depth);
    }
    case AMF_MARKER_NULL:
    case AMF_MARKER_UNDEFINED:
    case AMF_MARKER_UNSUPPORTED:
        return true;
    case AMF_MARKER_OBJECT_END:
        LOG(ERROR) << "object-end shouldn't be present here";
        return false;
    case AMF_MARKER_ECMA_ARRAY:
    case AMF_MARKER_STRICT_ARRAY:
    case AMF_MARKER_MOVIECLIP:
    case AMF_MARKER_REFERENCE:
    case AMF_MARKER_DATE:
    case AMF_MARKER_RECORDSET:
    case AMF_MARKER_XML_DOCUMENT:
    case AMF_MARKER_AVMPLUS_OBJECT:
        return NotSupported(marker);
    default:
        return true;
    }
}

// The field of msg named `name`, or null (msg null: skipping).
const FieldDescriptor* FindField(const Message* msg, const std::string& name) {
    if (msg == nullptr) {
        return nullptr;
    }
    const FieldDescriptor* field = msg->GetDescriptor()->FindFieldByName(name);
    if (field == nullptr) {
        VLOG(99) << "Unknown field=" << msg->GetDescriptor()->full_name() << "." << name;
    }
    return field;
}

// Properties until the end marker into msg; a null msg skips the object.
bool ReadMessageBody(Message* msg, AMFInputStream* stream, int depth) {
    std::string name;
    while (true) {
        if (!ReadAMFShortStringBody(&name, stream)) {
            return false;
        }
        if (name.empty()) {
            return CheckObjectEnd(stream);
        }
        if (!ReadMessageField(msg, FindField(msg, name), stream, depth + 1)) {
            return false;
        }
    }
}

void WriteAMFField(const AMFField& field, AMFOutputStream* stream) {
    switch (field.type()) {
    case AMF_MARKER_NUMBER:
        WriteAMFNumber(field.AsNumber(), stream);
        return;
    case AMF_MARKER_BOOLEAN:
        WriteAMFBool(field.AsBool(), stream);
        return;
    case AMF_MARKER_STRING:
    case AMF_MARKER_LONG_STRING:
        WriteAMFString(field.AsString(), stream);
        return;
    case AMF_MARKER_OBJECT:
    case AMF_MARKER_ECMA_ARRAY:
        WriteAMFObject(field.AsObject(), stream);
        return;
    case AMF_MARKER_STRICT_ARRAY:
        WriteAMFArray(field.AsArray(), stream);
        return;
    case AMF_MARKER_NULL:
    case AMF_MARKER_UNDEFINED:
    case AMF_MARKER_UNSUPPORTED:
        stream->put_u8(field.type());
        return;
    case AMF_MARKER_OBJECT_END:
        LOG(ERROR) << "object-end shouldn't be present here";
        return;
    default:
        LOG(ERROR) << marker2str(field.type()) << " is not supported yet";
        return;
    }
}

bool WritePropertyName(const std::string& name, AMFOutputStream* stream) {
    if (name.size() > 65535) {
        LOG(ERROR) << "name is too long!";
        stream->set_bad();
        return false;
    }
    stream->put_u16((uint16_t)name.size());
    stream->putn(name.data(), (int)name.size());
    return true;
}

void WriteObjectEnd(AMFOutputStream* stream) {
    stream->put_u16(0);
    stream->put_u8(AMF_MARKER_OBJECT_END);
}

}  // namespace

bool ReadAMFString(std::string* val, AMFInputStream* stream) {
    uint8_t marker = 0;
    if (!ReadMarker(stream, &marker)) {
        return false;
    }
    if (marker == AMF_MARKER_STRING) {
        return ReadAMFShortStringBody(val, stream);
    }
    if (marker == AMF_MARKER_LONG_STRING) {
        return ReadAMFLongStringBody(val, stream);
    }
    LOG(ERROR) << "Expected string, actually " << marker2str(marker);
    return false;
}

bool ReadAMFBool(bool* val, AMFInputStream* stream) {
    return ExpectMarker(stream, AMF_MARKER_BOOLEAN, "boolean") && ReadBoolPayload(val, stream);
}

bool ReadAMFNumber(double* val, AMFInputStream* stream) {
    return ExpectMarker(stream, AMF_MARKER_NUMBER, "number") && ReadNumberPayload(val, stream);
}

bool ReadAMFUint32(uint32_t* val, AMFInputStream* stream) {
    double number = 0;
    if (!ReadAMFNumber(&number, stream)) {
        return false;
    }
    // Out-of-range doubles are undefined behaviour for a plain cast; saturate them first.
    int64_t integer;
    if (!(number == number)) {
        integer = 0;
    } else if (number >= 9223372036854775807.0) {
        integer = INT64_MAX;
    } else if (number <= -9223372036854775808.0) {
        integer = INT64_MIN;
    } else {
        integer = (int64_t)number;
    }
    *val = (uint32_t)(uint64_t)integer;
    return true;
}

bool ReadAMFNull(AMFInputStream* stream) { return ExpectMarker(stream, AMF_MARKER_NULL, "null"); }

bool ReadAMFUndefined(AMFInputStream* stream) {
    return ExpectMarker(stream, AMF_MARKER_UNDEFINED, "undefined");
}

bool ReadAMFUnsupported(AMFInputStream* stream) {
    return ExpectMarker(stream, AMF_MARKER_UNSUPPORTED, "unsupported");
}

bool ReadAMFObject(AMFObject* obj, AMFInputStream* stream) {
    uint8_t marker = 0;
    if (!ReadMarker(stream, &marker)) {
        return false;
    }
    switch (marker) {
    case AMF_MARKER_OBJECT:
        return ReadAMFObjectBody(obj, stream, 1);
    case AMF_MARKER_ECMA_ARRAY:
        return ReadAMFEcmaArrayBody(obj, stream, 1);
    case AMF_MARKER_NULL:
        return true;
    default:
        LOG(ERROR) << "Expected object/null, actually " << marker2str(marker);
        return false;
    }
}

bool ReadAMFArray(AMFArray* arr, AMFInputStream* stream) {
    uint8_t marker = 0;
    if (!ReadMarker(stream, &marker)) {
        return false;
    }
    if (marker == AMF_MARKER_STRICT_ARRAY) {
        return ReadAMFArrayBody(arr, stream, 1);
    }
    if (marker == AMF_MARKER_NULL) {
        return true;
    }
    LOG(ERROR) << "Expected array/null, actually " << marker2str(marker);
    return false;
}

bool ReadAMFObject(Message* msg, AMFInputStream* stream) {
    uint8_t marker = 0;
    if (!ReadMarker(stream, &marker)) {
        return false;
    }
    if (marker == AMF_MARKER_OBJECT) {
        if (!ReadMessageBody(msg, stream, 1)) {
            return false;
        }
    } else if (marker == AMF_MARKER_ECMA_ARRAY) {
        uint32_t count = 0;
        if (stream->cut_u32(&count) != 4) {
            return NotLongEnough();
        }
        std::string name;
        for (uint32_t i = 0; i < count; ++i) {
            if (!ReadAMFShortStringBody(&name, stream)) {
                LOG(ERROR) << "Fail to read name from the stream";
                return false;
            }
            if (!ReadMessageField(msg, FindField(msg, name), stream, 2)) {
                return false;
            }
        }
    } else if (marker != AMF_MARKER_NULL) {
        LOG(ERROR) << "Expected object/null, actually " << marker2str(marker);
        return false;
    }
    if (!msg->IsInitialized()) {
        LOG(ERROR) << "Missing required fields: " << msg->InitializationErrorString();
        return false;
    }
    return true;
}

// ---- writers ----

void WriteAMFString(const base::StringPiece& val, AMFOutputStream* stream) {
    if (val.size() < 65536) {
        stream->put_u8(AMF_MARKER_STRING);
        stream->put_u16((uint16_t)val.size());
    } else {
        stream->put_u8(AMF_MARKER_LONG_STRING);
        stream->put_u32((uint32_t)val.size());
    }
    stream->putn(val.data(), (int)val.size());
}

void WriteAMFBool(bool val, AMFOutputStream* stream) {
    stream->put_u8(AMF_MARKER_BOOLEAN);
    stream->put_u8(val ? 1 : 0);
}

void WriteAMFNumber(double val, AMFOutputStream* stream) {
    uint64_t bits = 0;
    memcpy(&bits, &val, sizeof(bits));
    stream->put_u8(AMF_MARKER_NUMBER);
    stream->put_u64(bits);
}

void WriteAMFUint32(uint32_t val, AMFOutputStream* stream) { WriteAMFNumber((double)val, stream); }

void WriteAMFNull(AMFOutputStream* stream) { stream->put_u8(AMF_MARKER_NULL); }

void WriteAMFUndefined(AMFOutputStream* stream) { stream->put_u8(AMF_MARKER_UNDEFINED); }

void WriteAMFUnsupported(AMFOutputStream* stream) { stream->put_u8(AMF_MARKER_UNSUPPORTED); }

void WriteAMFObject(const AMFObject& obj, AMFOutputStream* stream) {
    stream->put_u8(AMF_MARKER_OBJECT);
    for (AMFObject::const_iterator it = obj.begin(); it != obj.end(); ++it) {
        if (!WritePropertyName(it->first, stream)) {
            return;
        }
        WriteAMFField(it->second, stream);
        if (!stream->good()) {
            LOG(ERROR) << "Fail to serialize field=" << it->first;
            return;
        }
    }
    WriteObjectEnd(stream);
}

void WriteAMFArray(const AMFArray& arr, AMFOutputStream* stream) {
    stream->put_u8(AMF_MARKER_STRICT_ARRAY);
    stream->put_u32(arr.size());
    for (uint32_t i = 0; i < arr.size(); ++i) {
        WriteAMFField(arr[i], stream);
        if (!stream->good()) {
            LOG(ERROR) << "Fail to serialize item[" << i << "]";
            return;
        }
    }
}

void WriteAMFObject(const Message& msg, AMFOutputStream* stream) {
    stream->put_u8(AMF_MARKER_OBJECT);
    const google::protobuf::Descriptor* descriptor = msg.GetDescriptor();
    const Reflection* reflection = msg.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (field->is_repeated()) {
            LOG(ERROR) << "Repeated fields are not supported yet";
            stream->set_bad();
            return;
        }
        if (!reflection->HasField(msg, field)) {
            if (field->is_required()) {
                LOG(ERROR) << "Missing required field=" << field->full_name();
                stream->set_bad();
                return;
            }
            continue;
        }
        if (!WritePropertyName(field->name(), stream)) {
            return;
        }
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE:
            WriteAMFNumber(reflection->GetDouble(msg, field), stream);
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            WriteAMFBool(reflection->GetBool(msg, field), stream);
            break;
        case FieldDescriptor::CPPTYPE_STRING: {
            std::string scratch;
            WriteAMFString(reflection->GetStringReference(msg, field, &scratch), stream);
            break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            WriteAMFObject(reflection->GetMessage(msg, field), stream);
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            LOG(ERROR) << "AMF does not have float, use double instead";
            stream->set_bad();
            return;
        case FieldDescriptor::CPPTYPE_ENUM:
            LOG(ERROR) << "AMF does not have enum";
            stream->set_bad();
            return;
        default:
            LOG(ERROR) << "AMF does not have integers";
            stream->set_bad();
            return;
        }
        if (!stream->good()) {
            LOG(ERROR) << "Fail to serialize field=" << field->full_name();
            return;
        }
    }
    WriteObjectEnd(stream);
}

}  // namespace rpc
}  // namespace zelno
