// The type codes of velpack, the self-describing binary tree format in which the legacy protocols
// carry message bodies and headers.
//
// A document is a tree of items; each item is a head, an optional name and a value. The head's
// first byte is the type: its low four bits are the byte width of a fixed-width value (0 for
// variable-size types), bits 4 to 6 are never all zero for a live item (all zero: a deleted item,
// which readers skip), and bit 7 marks a short head. Three head forms exist:
//   fixed  {type, name_size}                       types whose low four bits are not zero
//   short  {type | 0x80, name_size, uint8 size}    strings and binaries of at most 255 bytes
//   long   {type, name_size, uint32 size}          everything else
// name_size counts the name and its terminating zero byte (0: no name, no bytes). Every
// multi-byte number is little-endian; there is no padding anywhere.

#pragma once

#include <stdint.h>

namespace velpack {

enum FieldType : int32_t {
    FIELD_UNKNOWN = 0,  // no type: an ended iterator, an unset value
    FIELD_OBJECT = 0x10,
    FIELD_ARRAY = 0x20,
    FIELD_ISOARRAY = 0x30,
    FIELD_OBJECTISOARRAY = 0x40,
    FIELD_STRING = 0x50,
    FIELD_BINARY = 0x60,
    FIELD_INT8 = 0x11,
    FIELD_INT16 = 0x12,
    FIELD_INT32 = 0x14,
    FIELD_INT64 = 0x18,
    FIELD_UINT8 = 0x21,
    FIELD_UINT16 = 0x22,
    FIELD_UINT32 = 0x24,
    FIELD_UINT64 = 0x28,
    FIELD_BOOL = 0x31,
    FIELD_FLOAT = 0x44,
    FIELD_DOUBLE = 0x48,
    FIELD_DATE = 0x58,  // 8 bytes, carried but never interpreted
    FIELD_NULL = 0x61,
};

enum PrimitiveFieldType {
    PRIMITIVE_FIELD_UNKNOWN = 0,
    PRIMITIVE_FIELD_INT8 = FIELD_INT8,
    PRIMITIVE_FIELD_INT16 = FIELD_INT16,
    PRIMITIVE_FIELD_INT32 = FIELD_INT32,
    PRIMITIVE_FIELD_INT64 = FIELD_INT64,
    PRIMITIVE_FIELD_UINT8 = FIELD_UINT8,
    PRIMITIVE_FIELD_UINT16 = FIELD_UINT16,
    PRIMITIVE_FIELD_UINT32 = FIELD_UINT32,
    PRIMITIVE_FIELD_UINT64 = FIELD_UINT64,
    PRIMITIVE_FIELD_BOOL = FIELD_BOOL,
    PRIMITIVE_FIELD_FLOAT = FIELD_FLOAT,
    PRIMITIVE_FIELD_DOUBLE = FIELD_DOUBLE,
};

const uint8_t FIELD_FIXED_MASK = 0x0F;
const uint8_t FIELD_NON_DELETED_MASK = 0x70;
const uint8_t FIELD_SHORT_MASK = 0x80;

// Head sizes of the three forms.
const int FIELD_FIXED_HEAD_SIZE = 2;
const int FIELD_SHORT_HEAD_SIZE = 3;
const int FIELD_LONG_HEAD_SIZE = 6;
// The longest name: name_size is one byte and counts the terminating zero.
const int MAX_NAME_LENGTH = 254;
// The largest value a short head can hold.
const int MAX_SHORT_VALUE_SIZE = 255;

// Byte width of a fixed-width value, 0 for variable-size types.
inline int fixed_width(uint8_t type) { return type & FIELD_FIXED_MASK; }

// "object", "int32", ...; with bit 7 set the code is looked up without it, and strings and
// binaries then read "string(short)" and "binary(short)"; "unknown_field_type" for any other code.
const char* type2str(FieldType type);
const char* type2str(uint8_t type);

}  // namespace velpack
