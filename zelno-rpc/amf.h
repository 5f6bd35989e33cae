// AMF0 values in memory: a tagged value (AMFField), a set of named values ordered by name
// (AMFObject) and a list of values (AMFArray). RTMP command and data messages carry these; the
// wire encoding and the mapping to protobuf messages are in zelno-rpc/amf_io.h.
//
// Ownership: a field owns its heap string, object or array; releasing or overwriting the field
// frees them recursively. Copies are deep.
//
// Threads: plain data. One thread at a time changes a value; several threads may read one value at
// once (AMFObject::Find included: each thread has its own lookup key).

#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <ostream>
#include <string>

#include "base/strings/string_piece.h"

namespace zelno {
namespace rpc {

// The AMF0 type markers, which are also the kinds of AMFField.
enum AMFMarker {
    AMF_MARKER_NUMBER = 0x00,
    AMF_MARKER_BOOLEAN = 0x01,
    AMF_MARKER_STRING = 0x02,
    AMF_MARKER_OBJECT = 0x03,
    AMF_MARKER_MOVIECLIP = 0x04,
    AMF_MARKER_NULL = 0x05,
    AMF_MARKER_UNDEFINED = 0x06,
    AMF_MARKER_REFERENCE = 0x07,
    AMF_MARKER_ECMA_ARRAY = 0x08,
    AMF_MARKER_OBJECT_END = 0x09,
    AMF_MARKER_STRICT_ARRAY = 0x0A,
    AMF_MARKER_DATE = 0x0B,
    AMF_MARKER_LONG_STRING = 0x0C,
    AMF_MARKER_UNSUPPORTED = 0x0D,
    AMF_MARKER_RECORDSET = 0x0E,
    AMF_MARKER_XML_DOCUMENT = 0x0F,
    AMF_MARKER_TYPED_OBJECT = 0x10,
    AMF_MARKER_AVMPLUS_OBJECT = 0x11,
};

// Static text of a marker ("number", "ecma-array", ...), "Unknown marker" above 17.
const char* marker2str(AMFMarker marker);
const char* marker2str(uint8_t marker);

class AMFObject;
class AMFArray;

// One AMF0 value. Strings under SSO_LIMIT bytes, numbers, booleans and the payload-free kinds live
// inside the field without allocation. Strings are byte strings: their length, not a terminator,
// delimits them (zero bytes are kept).
class AMFField {
public:
    static const size_t SSO_LIMIT = 8;

    AMFField();
    AMFField(const AMFField& other);
    AMFField& operator=(const AMFField& other);
    ~AMFField() { Clear(); }

    // Releases the value; the field becomes undefined.
    void Clear() {
        if (_type != AMF_MARKER_UNDEFINED) {
            SlowerClear();
        }
    }

    AMFMarker type() const { return (AMFMarker)_type; }
    bool IsString() const { return _type == AMF_MARKER_STRING || _type == AMF_MARKER_LONG_STRING; }
    bool IsBool() const { return _type == AMF_MARKER_BOOLEAN; }
    bool IsNumber() const { return _type == AMF_MARKER_NUMBER; }
    // An ECMA array is kept as an object, so it answers true here as well.
    bool IsObject() const { return _type == AMF_MARKER_OBJECT || _type == AMF_MARKER_ECMA_ARRAY; }
    bool IsArray() const { return _type == AMF_MARKER_STRICT_ARRAY; }
    bool IsNull() const { return _type == AMF_MARKER_NULL; }
    bool IsUndefined() const { return _type == AMF_MARKER_UNDEFINED; }

    // Accessors of the payload; the caller tests the type first, they do not.
    base::StringPiece AsString() const {
        return base::StringPiece(_is_shortstr ? _shortstr : _str, _strsize);
    }
    bool AsBool() const { return _b; }
    double AsNumber() const { return _num; }
    const AMFObject& AsObject() const { return *_obj; }
    const AMFArray& AsArray() const { return *_arr; }

    // A string of 65536 bytes or more is typed AMF_MARKER_LONG_STRING, a shorter one
    // AMF_MARKER_STRING.
    void SetString(const base::StringPiece& str);
    void SetBool(bool val);
    void SetNumber(double val);
    void SetNull();
    void SetUndefined() { Clear(); }
    void SetUnsupported();
    // The held object (an object or ECMA array keeps type and contents); otherwise the value is
    // replaced by a new empty object.
    AMFObject* MutableObject();
    // The held strict array; otherwise the value is replaced by a new empty array.
    AMFArray* MutableArray();

private:
    void SlowerClear();
    void CopyFrom(const AMFField& other);

    uint8_t _type;
    bool _is_shortstr;
    uint32_t _strsize;
    union {
        double _num;
        char* _str;
        char _shortstr[SSO_LIMIT];
        bool _b;
        AMFObject* _obj;
        AMFArray* _arr;
    };
};

// Named fields ordered by byte-wise comparison of the names (unsigned bytes, a prefix first).
// Writing and printing follow that order, not the order of insertion.
class AMFObject {
public:
    typedef std::map<std::string, AMFField> FieldMap;
    typedef FieldMap::iterator iterator;
    typedef FieldMap::const_iterator const_iterator;

    // The named field or null. `name` must not be null. Allocates nothing once the calling
    // thread's lookup key has grown to the longest name looked up.
    const AMFField* Find(const char* name) const;

    // Find the field, inserting an undefined one when missing, and apply the field's setter.
    void SetString(const std::string& name, const base::StringPiece& str);
    void SetBool(const std::string& name, bool val);
    void SetNumber(const std::string& name, double val);
    void SetNull(const std::string& name);
    void SetUndefined(const std::string& name);
    void SetUnsupported(const std::string& name);
    // An object already held under the name is returned as it is, so reading into it merges.
    AMFObject* MutableObject(const std::string& name);
    AMFArray* MutableArray(const std::string& name);

    // The named field, inserted undefined when missing (readers fill it in place so that objects
    // and arrays merge).
    AMFField* MutableField(const std::string& name) { return &_fields[name]; }

    void Remove(const std::string& name) { _fields.erase(name); }
    void Clear() { _fields.clear(); }
    size_t size() const { return _fields.size(); }
    bool empty() const { return _fields.empty(); }

    iterator begin() { return _fields.begin(); }
    const_iterator begin() const { return _fields.begin(); }
    iterator end() { return _fields.end(); }
    const_iterator end() const { return _fields.end(); }

private:
    FieldMap _fields;
};

// A list of values indexed from 0; items are added and removed at the end only. The first four
// items live inside the array, so short arrays allocate no item storage.
class AMFArray {
public:
    AMFArray();
    AMFArray(const AMFArray& other);
    AMFArray& operator=(const AMFArray& other);
    ~AMFArray() { Clear(); }

    uint32_t size() const { return _size; }
    // `index` must be below size().
    const AMFField& operator[](size_t index) const;
    AMFField& operator[](size_t index);

    // Appends an undefined item and returns it.
    AMFField* AddField();
    // Drops the last item; nothing on an empty array.
    void RemoveLastField();
    void Clear();

    void AddString(const base::StringPiece& str) { AddField()->SetString(str); }
    void AddBool(bool val) { AddField()->SetBool(val); }
    void AddNumber(double val) { AddField()->SetNumber(val); }
    void AddNull() { AddField()->SetNull(); }
    void AddUndefined() { AddField(); }
    void AddUnsupported() { AddField()->SetUnsupported(); }
    AMFObject* AddObject() { return AddField()->MutableObject(); }
    AMFArray* AddArray() { return AddField()->MutableArray(); }

private:
    static const uint32_t INLINE_FIELDS = 4;

    uint32_t _size;
    AMFField _fields[INLINE_FIELDS];
    std::deque<AMFField> _morefields;
};

// Log forms: numbers in the stream's float format, strings in double quotes without escaping,
// "AMFObject{name=value ...}", "AMFArray[item ...]" with at most 512 items shown.
std::ostream& operator<<(std::ostream& os, const AMFField& field);
std::ostream& operator<<(std::ostream& os, const AMFObject& obj);
std::ostream& operator<<(std::ostream& os, const AMFArray& arr);

}  // namespace rpc
}  // namespace zelno
