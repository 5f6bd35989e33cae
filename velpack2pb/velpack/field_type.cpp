#include "velpack2pb/velpack/field_type.h"

namespace velpack {

const char* type2str(uint8_t type) {
    const bool is_short = (type & FIELD_SHORT_MASK) != 0;
    switch (type & ~FIELD_SHORT_MASK) {
    case FIELD_OBJECT:
        return "object";
    case FIELD_ARRAY:
        return "array";
    case FIELD_ISOARRAY:
        return "isoarray";
    case FIELD_OBJECTISOARRAY:
        return "object_isoarray";
    case FIELD_STRING:
        return is_short ? "string(short)" : "string";
    case FIELD_BINARY:
        return is_short ? "binary(short)" : "binary";
    case FIELD_INT8:
        return "int8";
    case FIELD_INT16:
        return "int16";
    case FIELD_INT32:
        return "int32";
    case FIELD_INT64:
        return "int64";
    case FIELD_UINT8:
        return "uint8";
    case FIELD_UINT16:
        return "uint16";
    case FIELD_UINT32:
        return "uint32";
    case FIELD_UINT64:
        return "uint64";
    case FIELD_BOOL:
        return "bool";
    case FIELD_FLOAT:
        return "float";
    case FIELD_DOUBLE:
        return "double";
    case FIELD_DATE:
        return "date";
    case FIELD_NULL:
        return "null";
    }
    return "unknown_field_type";
}

const char* type2str(FieldType type) { return type2str(static_cast<uint8_t>(type)); }

}  // namespace velpack
