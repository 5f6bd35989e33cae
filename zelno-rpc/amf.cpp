#include "zelno-rpc/amf.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace zelno {
namespace rpc {

const char* marker2str(AMFMarker marker) {
    switch (marker) {
    case AMF_MARKER_NUMBER: return "number";
    case AMF_MARKER_BOOLEAN: return "boolean";
    case AMF_MARKER_STRING: return "string";
    case AMF_MARKER_OBJECT: return "object";
    case AMF_MARKER_MOVIECLIP: return "movieclip";
    case AMF_MARKER_NULL: return "null";
    case AMF_MARKER_UNDEFINED: return "undefined";
    case AMF_MARKER_REFERENCE: return "reference";
    case AMF_MARKER_ECMA_ARRAY: return "ecma-array";
    case AMF_MARKER_OBJECT_END: return "object-end";
    case AMF_MARKER_STRICT_ARRAY: return "strict-array";
    case AMF_MARKER_DATE: return "date";
    case AMF_MARKER_LONG_STRING: return "long-string";
    case AMF_MARKER_UNSUPPORTED: return "unsupported";
    case AMF_MARKER_RECORDSET: return "recordset";
    case AMF_MARKER_XML_DOCUMENT: return "xml-document";
    case AMF_MARKER_TYPED_OBJECT: return "typed-object";
    case AMF_MARKER_AVMPLUS_OBJECT: return "avmplus-object";
    }
    return "Unknown marker";
}

const char* marker2str(uint8_t marker) { return marker2str((AMFMarker)marker); }

// ---- AMFField ----

AMFField::AMFField() : _type(AMF_MARKER_UNDEFINED), _is_shortstr(false), _strsize(0), _num(0) {}

AMFField::AMFField(const AMFField& other)
    : _type(AMF_MARKER_UNDEFINED), _is_shortstr(false), _strsize(0), _num(0) {
    CopyFrom(other);
}

AMFField& AMFField::operator=(const AMFField& other) {
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

// This field is undefined when called.
void AMFField::CopyFrom(const AMFField& other) {
    switch (other._type) {
    case AMF_MARKER_STRING:
    case AMF_MARKER_LONG_STRING:
        SetString(other.AsString());
        return;
    case AMF_MARKER_OBJECT:
    case AMF_MARKER_ECMA_ARRAY:
        _obj = new AMFObject(*other._obj);
        break;
    case AMF_MARKER_STRICT_ARRAY:
        _arr = new AMFArray(*other._arr);
        break;
    default:
        _num = other._num;  // copies whichever scalar the union holds
        break;
    }
    _type = other._type;
    _is_shortstr = other._is_shortstr;
    _strsize = other._strsize;
}

void AMFField::SlowerClear() {
    switch (_type) {
    case AMF_MARKER_STRING:
    case AMF_MARKER_LONG_STRING:
        if (!_is_shortstr) {
            free(_str);
            _str = nullptr;
        }
        _strsize = 0;
        _is_shortstr = false;
        break;
    case AMF_MARKER_OBJECT:
    case AMF_MARKER_ECMA_ARRAY:
        delete _obj;
        _obj = nullptr;
        break;
    case AMF_MARKER_STRICT_ARRAY:
        delete _arr;
        _arr = nullptr;
        break;
    default:
        break;
    }
    _type = AMF_MARKER_UNDEFINED;
}

void AMFField::SetString(const base::StringPiece& str) {
    Clear();
    if (str.size() < SSO_LIMIT) {
        _is_shortstr = true;
        memcpy(_shortstr, str.data(), str.size());
        _shortstr[str.size()] = '\0';
    } else {
        char* copy = (char*)malloc(str.size() + 1);
        if (copy == nullptr) {
            throw std::bad_alloc();
        }
        memcpy(copy, str.data(), str.size());
        copy[str.size()] = '\0';
        _is_shortstr = false;
        _str = copy;
    }
    _strsize = (uint32_t)str.size();
    _type = str.size() < 65536 ? AMF_MARKER_STRING : AMF_MARKER_LONG_STRING;
}

void AMFField::SetBool(bool val) {
    if (_type != AMF_MARKER_BOOLEAN) {
        Clear();
        _type = AMF_MARKER_BOOLEAN;
    }
    _b = val;
}

void AMFField::SetNumber(double val) {
    if (_type != AMF_MARKER_NUMBER) {
        Clear();
        _type = AMF_MARKER_NUMBER;
    }
    _num = val;
}

void AMFField::SetNull() {
    if (_type != AMF_MARKER_NULL) {
        Clear();
        _type = AMF_MARKER_NULL;
    }
}

void AMFField::SetUnsupported() {
    if (_type != AMF_MARKER_UNSUPPORTED) {
        Clear();
        _type = AMF_MARKER_UNSUPPORTED;
    }
}

AMFObject* AMFField::MutableObject() {
    if (_type == AMF_MARKER_OBJECT || _type == AMF_MARKER_ECMA_ARRAY) {
        return _obj;
    }
    Clear();
    _obj = new AMFObject;
    _type = AMF_MARKER_OBJECT;
    return _obj;
}

AMFArray* AMFField::MutableArray() {
    if (_type == AMF_MARKER_STRICT_ARRAY) {
        return _arr;
    }
    Clear();
    _arr = new AMFArray;
    _type = AMF_MARKER_STRICT_ARRAY;
    return _arr;
}

// ---- AMFObject ----

const AMFField* AMFObject::Find(const char* name) const {
    static thread_local std::string key;
    key.assign(name);
    const_iterator it = _fields.find(key);
    return it == _fields.end() ? nullptr : &it->second;
}

void AMFObject::SetString(const std::string& name, const base::StringPiece& str) {
    _fields[name].SetString(str);
}
void AMFObject::SetBool(const std::string& name, bool val) { _fields[name].SetBool(val); }
void AMFObject::SetNumber(const std::string& name, double val) { _fields[name].SetNumber(val); }
void AMFObject::SetNull(const std::string& name) { _fields[name].SetNull(); }
void AMFObject::SetUndefined(const std::string& name) { _fields[name].SetUndefined(); }
void AMFObject::SetUnsupported(const std::string& name) { _fields[name].SetUnsupported(); }
AMFObject* AMFObject::MutableObject(const std::string& name) {
    return _fields[name].MutableObject();
}
AMFArray* AMFObject::MutableArray(const std::string& name) {
    return _fields[name].MutableArray();
}

// ---- AMFArray ----

AMFArray::AMFArray() : _size(0) {}

AMFArray::AMFArray(const AMFArray& other) : _size(other._size), _morefields(other._morefields) {
    for (uint32_t i = 0; i < INLINE_FIELDS && i < other._size; ++i) {
        _fields[i] = other._fields[i];
    }
}

AMFArray& AMFArray::operator=(const AMFArray& other) {
    if (this == &other) {
        return *this;
    }
    if (_size < other._size) {
        this->~AMFArray();
        new (this) AMFArray(other);
        return *this;
    }
    for (uint32_t i = 0; i < other._size; ++i) {
        (*this)[i] = other[i];
    }
    while (_size > other._size) {
        RemoveLastField();
    }
    return *this;
}

const AMFField& AMFArray::operator[](size_t index) const {
    return index < INLINE_FIELDS ? _fields[index] : _morefields[index - INLINE_FIELDS];
}

AMFField& AMFArray::operator[](size_t index) {
    return index < INLINE_FIELDS ? _fields[index] : _morefields[index - INLINE_FIELDS];
}

AMFField* AMFArray::AddField() {
    AMFField* field;
    if (_size < INLINE_FIELDS) {
        field = &_fields[_size];
    } else {
        _morefields.emplace_back();
        field = &_morefields.back();
    }
    ++_size;
    return field;
}

void AMFArray::RemoveLastField() {
    if (_size == 0) {
        return;
    }
    if (_size <= INLINE_FIELDS) {
        _fields[_size - 1].Clear();
    } else {
        _morefields.pop_back();
    }
    --_size;
}

void AMFArray::Clear() {
    for (uint32_t i = 0; i < INLINE_FIELDS && i < _size; ++i) {
        _fields[i].Clear();
    }
    _size = 0;
    _morefields.clear();
}

// ---- printing ----

std::ostream& operator<<(std::ostream& os, const AMFField& field) {
    switch (field.type()) {
    case AMF_MARKER_NUMBER:
        return os << field.AsNumber();
    case AMF_MARKER_BOOLEAN:
        return os << (field.AsBool() ? "true" : "false");
    case AMF_MARKER_STRING:
    case AMF_MARKER_LONG_STRING:
        os << '"';
        os.write(field.AsString().data(), field.AsString().size());
        return os << '"';
    case AMF_MARKER_OBJECT:
    case AMF_MARKER_ECMA_ARRAY:
        return os << field.AsObject();
    case AMF_MARKER_STRICT_ARRAY:
        return os << field.AsArray();
    default:
        if ((uint8_t)field.type() <= AMF_MARKER_AVMPLUS_OBJECT) {
            os << marker2str(field.type());
        }
        return os;
    }
}

std::ostream& operator<<(std::ostream& os, const AMFObject& obj) {
    os << "AMFObject{";
    bool first = true;
    for (AMFObject::const_iterator it = obj.begin(); it != obj.end(); ++it) {
        if (!first) {
            os << ' ';
        }
        first = false;
        os.write(it->first.data(), it->first.size());
        os << '=' << it->second;
    }
    return os << '}';
}

std::ostream& operator<<(std::ostream& os, const AMFArray& arr) {
    static const size_t MAX_PRINTED_ITEMS = 512;
    os << "AMFArray[";
    const size_t shown = arr.size() < MAX_PRINTED_ITEMS ? arr.size() : MAX_PRINTED_ITEMS;
    for (size_t i = 0; i < shown; ++i) {
        if (i != 0) {
            os << ' ';
        }
        os << arr[i];
    }
    if (arr.size() > MAX_PRINTED_ITEMS) {
        os << "...<skip " << arr.size() - MAX_PRINTED_ITEMS << " items>";
    }
    return os << ']';
}

}  // namespace rpc
}  // namespace zelno
