#include "velpack2pb/velpack/reflection_handler.h"

#include <stdint.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message.h>

#include "base/containers/flat_map.h"
#include "base/logging.h"
#include "velpack2pb/velpack/fault_log.h"
#include "proto/idl_options.pb.h"
#include "velpack2pb/velpack/parser.h"
#include "velpack2pb/velpack/serializer.h"
#include "velpack2pb/velpack/velpack2pb.h"

namespace velpack {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;


namespace {

// The velpack view of one field.
struct FieldInfo {
    const FieldDescriptor* field;
    FieldType type;  // written as; FIELD_OBJECT for messages
};

// The field table of one message type.
struct MessageTable {
    base::FlatMap<base::StringPiece, FieldInfo> by_name;
    std::vector<FieldInfo> by_number;
};

// Built during static initialisation, read-only afterwards.
std::unordered_map<const Descriptor*, MessageTable*>& tables() {
    static std::unordered_map<const Descriptor*, MessageTable*>* instance =
        new std::unordered_map<const Descriptor*, MessageTable*>;
    return *instance;
}

const MessageTable* table_of(const Descriptor* descriptor) {
    auto found = tables().find(descriptor);
    return found == tables().end() ? nullptr : found->second;
}

FieldType natural_type(const FieldDescriptor* field) {
    switch (field->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_ENUM:
        return FIELD_INT32;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
        return FIELD_INT64;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
        return FIELD_UINT32;
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
        return FIELD_UINT64;
    case FieldDescriptor::TYPE_BOOL:
        return FIELD_BOOL;
    case FieldDescriptor::TYPE_FLOAT:
        return FIELD_FLOAT;
    case FieldDescriptor::TYPE_DOUBLE:
        return FIELD_DOUBLE;
    case FieldDescriptor::TYPE_STRING:
        return FIELD_STRING;
    case FieldDescriptor::TYPE_BYTES:
        return FIELD_BINARY;
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
        return FIELD_OBJECT;
    }
    return FIELD_UNKNOWN;
}

FieldType written_type(const FieldDescriptor* field) {
    const FieldType natural = natural_type(field);
    if (natural == FIELD_OBJECT) {
        return natural;
    }
    switch (field->options().GetExtension(idl_type)) {
    case IDL_INT8:
        return FIELD_INT8;
    case IDL_INT16:
        return FIELD_INT16;
    case IDL_INT32:
        return FIELD_INT32;
    case IDL_INT64:
        return FIELD_INT64;
    case IDL_UINT8:
        return FIELD_UINT8;
    case IDL_UINT16:
        return FIELD_UINT16;
    case IDL_UINT32:
        return FIELD_UINT32;
    case IDL_UINT64:
        return FIELD_UINT64;
    case IDL_BOOL:
        return FIELD_BOOL;
    case IDL_FLOAT:
        return FIELD_FLOAT;
    case IDL_DOUBLE:
        return FIELD_DOUBLE;
    case IDL_BINARY:
        return FIELD_BINARY;
    case IDL_STRING:
        return FIELD_STRING;
    case IDL_AUTO:
        break;
    }
    return natural;
}

// Builds the tables of `descriptor` and of every message type its fields reach.
void build_tables(const Descriptor* descriptor) {
    if (table_of(descriptor) != nullptr) {
        return;
    }
    MessageTable* table = new MessageTable;
    tables()[descriptor] = table;
    CHECK_EQ(0, table->by_name.init(std::max(descriptor->field_count(), 1), 30));
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        const FieldInfo info = {field, written_type(field)};
        table->by_name[field->name()] = info;
        table->by_number.push_back(info);
    }
    std::sort(table->by_number.begin(), table->by_number.end(),
              [](const FieldInfo& a, const FieldInfo& b) {
                  return a.field->number() < b.field->number();
              });
    for (const FieldInfo& info : table->by_number) {
        if (info.field->message_type() != nullptr) {
            build_tables(info.field->message_type());
        }
    }
}

// ---- parsing ----

bool parse_body_internal(Message* message, const UnparsedValue& value, int depth);

// A scalar, string or message value into a singular field, or appended to a repeated one.
bool set_value(Message* message, const FieldDescriptor* field, const UnparsedValue& value,
               int depth) {
    const Reflection* reflection = message->GetReflection();
    const bool repeated = field->is_repeated();
    const char* name = field->full_name().c_str();
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
        const int32_t v = value.as_int32(name);
        repeated ? reflection->AddInt32(message, field, v) : reflection->SetInt32(message, field, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
        const int64_t v = value.as_int64(name);
        repeated ? reflection->AddInt64(message, field, v) : reflection->SetInt64(message, field, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
        const uint32_t v = value.as_uint32(name);
        repeated ? reflection->AddUInt32(message, field, v)
                 : reflection->SetUInt32(message, field, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t v = value.as_uint64(name);
        repeated ? reflection->AddUInt64(message, field, v)
                 : reflection->SetUInt64(message, field, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = value.as_bool(name);
        repeated ? reflection->AddBool(message, field, v) : reflection->SetBool(message, field, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
        const float v = value.as_float(name);
        repeated ? reflection->AddFloat(message, field, v) : reflection->SetFloat(message, field, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = value.as_double(name);
        repeated ? reflection->AddDouble(message, field, v)
                 : reflection->SetDouble(message, field, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
        const int32_t v = value.as_int32(name);
        if (value.stream()->good()) {
            repeated ? reflection->AddEnumValue(message, field, v)
                     : reflection->SetEnumValue(message, field, v);
        }
        break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
        std::string text;
        if (value.type() == FIELD_STRING) {
            value.as_string(&text, name);
        } else if (value.type() == FIELD_BINARY) {
            value.as_binary(&text, name);
        } else {
            VELPACK_LOG_FAULT() << (repeated ? "Can't add " : "Can't set ") << value << " to "
                                  << field->full_name()
                                  << (repeated ? " (repeated string)" : " (string)");
            return false;
        }
        repeated ? reflection->AddString(message, field, std::move(text))
                 : reflection->SetString(message, field, std::move(text));
        break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
        if (value.type() != FIELD_OBJECT) {
            if (repeated) {
                VELPACK_LOG_FAULT() << "Can't add " << value << " to repeated "
                                      << field->message_type()->full_name();
            } else {
                VELPACK_LOG_FAULT() << "Can't set " << value << " to " << field->full_name();
            }
            return false;
        }
        Message* sub = repeated ? reflection->AddMessage(message, field)
                                : reflection->MutableMessage(message, field);
        return parse_body_internal(sub, value, depth + 1);
    }
    }
    return value.stream()->good();
}

// An array or isoarray value into a repeated field of scalars or strings, or an array of objects
// into a repeated message field.
bool set_repeated_items(Message* message, const FieldDescriptor* field, const UnparsedValue& value,
                        int depth) {
    if (value.type() == FIELD_ISOARRAY && field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
        field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        for (ISOArrayIterator it(value); it; ++it) {
            if (!set_value(message, field, *it, depth)) {
                return false;
            }
        }
        return value.stream()->good();
    }
    if (value.type() != FIELD_ARRAY) {
        VELPACK_LOG_FAULT() << "Can't set " << value << " to " << field->full_name()
                              << " (repeated)";
        return false;
    }
    for (ArrayIterator it(value); it; ++it) {
        if (it->type() == FIELD_NULL) {
            VELPACK_LOG_FAULT() << "Can't add " << *it << " to " << field->full_name();
            return false;
        }
        if (!set_value(message, field, *it, depth)) {
            return false;
        }
    }
    return value.stream()->good();
}

// An object-isoarray into a repeated message field: each column fills one field of the elements.
bool set_columns(Message* message, const FieldDescriptor* field, const UnparsedValue& value,
                 int depth) {
    const Reflection* reflection = message->GetReflection();
    const MessageTable* element_table = table_of(field->message_type());
    const int base_size = reflection->FieldSize(*message, field);
    for (ObjectIterator column(value); column; ++column) {
        const FieldInfo* info = element_table->by_name.seek(column->name);
        if (info == nullptr) {
            if (FLAGS_velpack2pb_absent_field_is_error) {
                VELPACK_LOG_FAULT() << "No field=" << column->name << " (" << column->value
                                      << ") in " << field->message_type()->full_name();
                return false;
            }
            continue;
        }
        if (column->value.type() == FIELD_ISOARRAY) {
            VELPACK_LOG_FAULT() << "Shouldn't be a iso array, name=" << column->name;
            return false;
        }
        if (column->value.type() != FIELD_ARRAY) {
            VELPACK_LOG_FAULT() << "Can't set " << column->value << " to column "
                                  << column->name << " of " << field->full_name();
            return false;
        }
        int index = base_size;
        for (ArrayIterator item(column->value); item; ++item, ++index) {
            if (item->type() == FIELD_NULL) {
                continue;
            }
            while (reflection->FieldSize(*message, field) <= index) {
                reflection->AddMessage(message, field);
            }
            Message* element = reflection->MutableRepeatedMessage(message, field, index);
            const bool set = info->field->is_repeated()
                                 ? set_repeated_items(element, info->field, *item, depth + 1)
                                 : set_value(element, info->field, *item, depth + 1);
            if (!set) {
                VELPACK_LOG_FAULT() << "Fail to set item of " << column->name;
                return false;
            }
        }
        if (!column->value.stream()->good()) {
            return false;
        }
        // Elements that lack every field are only nulls in the columns: they count all the same.
        while (reflection->FieldSize(*message, field) < index) {
            reflection->AddMessage(message, field);
        }
    }
    return value.stream()->good();
}

bool parse_body_internal(Message* message, const UnparsedValue& value, int depth) {
    if (depth > kMaxNesting) {
        VELPACK_LOG_FAULT() << "Objects nested deeper than " << kMaxNesting << " in "
                              << message->GetDescriptor()->full_name();
        value.stream()->set_bad();
        return false;
    }
    const MessageTable* table = table_of(message->GetDescriptor());
    if (table == nullptr) {
        LOG(ERROR) << "No velpack handler for " << message->GetDescriptor()->full_name();
        return false;
    }
    for (ObjectIterator it(value); it; ++it) {
        const FieldInfo* info = table->by_name.seek(it->name);
        if (info == nullptr) {
            if (FLAGS_velpack2pb_absent_field_is_error) {
                VELPACK_LOG_FAULT() << "No field=" << it->name << " (" << it->value << ") in "
                                      << message->GetDescriptor()->full_name();
                return false;
            }
            continue;
        }
        const FieldDescriptor* field = info->field;
        bool set;
        if (!field->is_repeated()) {
            set = set_value(message, field, it->value, depth);
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
                   it->value.type() == FIELD_OBJECTISOARRAY) {
            set = set_columns(message, field, it->value, depth);
        } else {
            set = set_repeated_items(message, field, it->value, depth);
        }
        if (!set) {
            value.stream()->set_bad();
            return false;
        }
    }
    return value.stream()->good();
}

size_t parse_message(Message* message, google::protobuf::io::ZeroCopyInputStream* input) {
    InputStream stream(input);
    const size_t size = unbox(&stream);
    if (size == 0) {
        VELPACK_LOG_FAULT() << "Fail to unbox";
        return 0;
    }
    if (!parse_body_internal(message, UnparsedValue(FIELD_OBJECT, &stream, size), 0)) {
        return 0;
    }
    if (!message->IsInitialized()) {
        VELPACK_LOG_FAULT() << "Missing required fields: "
                              << message->InitializationErrorString();
        return 0;
    }
    return size + FIELD_LONG_HEAD_SIZE;
}

bool parse_message_body(Message* message, google::protobuf::io::ZeroCopyInputStream* input,
                        size_t size) {
    InputStream stream(input);
    return parse_body_internal(message, UnparsedValue(FIELD_OBJECT, &stream, size), 0);
}

// ---- serializing ----

void serialize_body(const Message& message, Serializer& serializer, SerializationFormat format);

// Writes one scalar or string of `field` (element `index` of a repeated field, or the singular
// value when index is -1) as `type`, named or (empty name) unnamed. A value that does not fit
// the type its option names fails the document.
void write_value(Serializer& s, const StringWrapper& name, const Message& message,
                 const FieldDescriptor* field, int index, FieldType type) {
    const Reflection* r = message.GetReflection();
    const bool repeated = index >= 0;
    // The value as a wide number of its own kind.
    int64_t s64 = 0;
    uint64_t u64 = 0;
    double d = 0;
    bool is_signed = false;
    bool is_floating = false;
    std::string text;
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        s64 = repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field);
        is_signed = true;
        break;
    case FieldDescriptor::CPPTYPE_ENUM:
        s64 = repeated ? r->GetRepeatedEnumValue(message, field, index)
                       : r->GetEnumValue(message, field);
        is_signed = true;
        break;
    case FieldDescriptor::CPPTYPE_INT64:
        s64 = repeated ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field);
        is_signed = true;
        break;
    case FieldDescriptor::CPPTYPE_UINT32:
        u64 = repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field);
        break;
    case FieldDescriptor::CPPTYPE_UINT64:
        u64 = repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field);
        break;
    case FieldDescriptor::CPPTYPE_BOOL:
        u64 = (repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field))
                  ? 1
                  : 0;
        break;
    case FieldDescriptor::CPPTYPE_FLOAT:
        d = repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field);
        is_floating = true;
        break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
        d = repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
        is_floating = true;
        break;
    case FieldDescriptor::CPPTYPE_STRING:
        text = repeated ? r->GetRepeatedString(message, field, index)
                        : r->GetString(message, field);
        if (type == FIELD_STRING) {
            s.add_string(name, text);
        } else if (type == FIELD_BINARY) {
            s.add_binary(name, text);
        } else {
            VELPACK_LOG_FAULT() << "Can't write the string " << field->full_name() << " as "
                                  << type2str(type);
            s.set_bad();
        }
        return;
    case FieldDescriptor::CPPTYPE_MESSAGE:
        return;
    }
    const double as_double =
        is_floating ? d : is_signed ? static_cast<double>(s64) : static_cast<double>(u64);
    // An integer type the value must fit into; floating values go to floating types only.
    int64_t low = 0;
    uint64_t high = 0;
    switch (type) {
    case FIELD_INT8:
        low = INT8_MIN, high = INT8_MAX;
        break;
    case FIELD_INT16:
        low = INT16_MIN, high = INT16_MAX;
        break;
    case FIELD_INT32:
        low = INT32_MIN, high = INT32_MAX;
        break;
    case FIELD_INT64:
        low = INT64_MIN, high = INT64_MAX;
        break;
    case FIELD_UINT8:
        high = UINT8_MAX;
        break;
    case FIELD_UINT16:
        high = UINT16_MAX;
        break;
    case FIELD_UINT32:
        high = UINT32_MAX;
        break;
    case FIELD_UINT64:
        high = UINT64_MAX;
        break;
    case FIELD_BOOL:
        high = 1;
        break;
    case FIELD_FLOAT:
        s.add_float(name, static_cast<float>(as_double));
        return;
    case FIELD_DOUBLE:
        s.add_double(name, as_double);
        return;
    default:
        break;
    }
    const bool fits = !is_floating && high != 0 &&
                      (is_signed ? s64 >= low && (s64 < 0 || static_cast<uint64_t>(s64) <= high)
                                 : u64 <= high);
    if (!fits) {
        VELPACK_LOG_FAULT() << "Can't write " << field->full_name() << '='
                              << (is_floating ? std::to_string(d)
                                  : is_signed ? std::to_string(s64)
                                              : std::to_string(u64))
                              << " as " << type2str(type);
        s.set_bad();
        return;
    }
    const uint64_t bits = is_signed ? static_cast<uint64_t>(s64) : u64;
    switch (type) {
    case FIELD_INT8:
        s.add_int8(name, static_cast<int8_t>(bits));
        break;
    case FIELD_INT16:
        s.add_int16(name, static_cast<int16_t>(bits));
        break;
    case FIELD_INT32:
        s.add_int32(name, static_cast<int32_t>(bits));
        break;
    case FIELD_INT64:
        s.add_int64(name, static_cast<int64_t>(bits));
        break;
    case FIELD_UINT8:
        s.add_uint8(name, static_cast<uint8_t>(bits));
        break;
    case FIELD_UINT16:
        s.add_uint16(name, static_cast<uint16_t>(bits));
        break;
    case FIELD_UINT32:
        s.add_uint32(name, static_cast<uint32_t>(bits));
        break;
    case FIELD_UINT64:
        s.add_uint64(name, bits);
        break;
    default:
        s.add_bool(name, bits != 0);
        break;
    }
}

void write_object(Serializer& s, const StringWrapper& name, const Message& message,
                  SerializationFormat format) {
    s.begin_object(name);
    serialize_body(message, s, format);
    s.end_object();
}

constexpr StringWrapper kUnnamed(nullptr, 0);

// The items of a repeated field as unnamed items of the array already open.
void write_items(Serializer& s, const Message& message, const FieldInfo& info,
                 SerializationFormat format) {
    const Reflection* r = message.GetReflection();
    const int n = r->FieldSize(message, info.field);
    for (int i = 0; i < n; ++i) {
        if (info.type == FIELD_OBJECT) {
            write_object(s, kUnnamed, r->GetRepeatedMessage(message, info.field, i), format);
        } else {
            write_value(s, kUnnamed, message, info.field, i, info.type);
        }
    }
}

// A repeated field inside an element of an object-isoarray: one unnamed array.
void write_nested_list(Serializer& s, const Message& element, const FieldInfo& info,
                       SerializationFormat format) {
    if (element.GetReflection()->FieldSize(element, info.field) == 0) {
        s.add_empty_array();
        return;
    }
    s.begin_dunpack_array(info.type);
    write_items(s, element, info, format);
    s.end_array();
}

// A list of messages column by column: one named array per field of the element type, with one
// item per element (null where the element lacks the field).
void write_columns(Serializer& s, const Message& message, const FieldInfo& list,
                   SerializationFormat format) {
    const Reflection* r = message.GetReflection();
    const int n = r->FieldSize(message, list.field);
    s.begin_object(list.field->name());
    const MessageTable* element_table = table_of(list.field->message_type());
    for (int column = 0; n > 0 && column < static_cast<int>(element_table->by_number.size());
         ++column) {
        const FieldInfo& info = element_table->by_number[column];
        s.begin_velpack_array(info.field->name(),
                              info.field->is_repeated() ? FIELD_ARRAY : info.type);
        for (int i = 0; i < n && s.good(); ++i) {
            const Message& element = r->GetRepeatedMessage(message, list.field, i);
            const Reflection* er = element.GetReflection();
            if (info.field->is_repeated()) {
                write_nested_list(s, element, info, format);
            } else if (!er->HasField(element, info.field)) {
                if (info.field->is_required()) {
                    LOG(ERROR) << "Missing required " << info.field->full_name();
                    s.set_bad();
                }
                s.add_null();
            } else if (info.type == FIELD_OBJECT) {
                write_object(s, kUnnamed, er->GetMessage(element, info.field), format);
            } else {
                write_value(s, kUnnamed, element, info.field, -1, info.type);
            }
        }
        s.end_array();
    }
    s.end_object_iso();
}

void write_repeated(Serializer& s, const Message& message, const FieldInfo& info,
                    SerializationFormat format) {
    const int n = message.GetReflection()->FieldSize(message, info.field);
    const std::string& name = info.field->name();
    if (format == FORMAT_DUNPACK && info.type == FIELD_OBJECT) {
        write_columns(s, message, info, format);
        return;
    }
    if (n == 0) {
        s.add_empty_array(name);
        return;
    }
    if (format == FORMAT_DUNPACK) {
        s.begin_dunpack_array(name, info.type);
    } else {
        s.begin_velpack_array(name, info.type);
    }
    write_items(s, message, info, format);
    s.end_array();
}

void serialize_body(const Message& message, Serializer& s, SerializationFormat format) {
    const MessageTable* table = table_of(message.GetDescriptor());
    if (table == nullptr) {
        LOG(ERROR) << "No velpack handler for " << message.GetDescriptor()->full_name();
        s.set_bad();
        return;
    }
    const Reflection* r = message.GetReflection();
    for (const FieldInfo& info : table->by_number) {
        if (!s.good()) {
            return;
        }
        const FieldDescriptor* field = info.field;
        if (field->is_repeated()) {
            write_repeated(s, message, info, format);
        } else if (r->HasField(message, field)) {
            if (info.type == FIELD_OBJECT) {
                write_object(s, field->name(), r->GetMessage(message, field), format);
            } else {
                write_value(s, field->name(), message, field, -1, info.type);
            }
        } else if (field->is_required()) {
            LOG(ERROR) << "Missing required " << field->full_name();
            s.set_bad();
            return;
        }
    }
}

bool serialize_message(const Message& message, google::protobuf::io::ZeroCopyOutputStream* output,
                       SerializationFormat format) {
    OutputStream stream(output);
    {
        Serializer serializer(&stream);
        serializer.begin_object();
        serialize_body(message, serializer, format);
        serializer.end_object();
    }
    if (stream.good()) {
        stream.done();
    }
    return stream.good();
}

}  // namespace

void register_file_handlers_or_die(const FileDescriptor* file) {
    if (!file->options().GetExtension(idl_support)) {
        LOG(ERROR) << file->name() << " does not ask for velpack conversion (idl_support)";
        return;
    }
    const MessageHandler handler = {parse_message, parse_message_body, serialize_message,
                                    serialize_body};
    std::vector<const Descriptor*> pending;
    for (int i = 0; i < file->message_type_count(); ++i) {
        pending.push_back(file->message_type(i));
    }
    while (!pending.empty()) {
        const Descriptor* descriptor = pending.back();
        pending.pop_back();
        build_tables(descriptor);
        register_message_handler_or_die(descriptor->full_name(), handler);
        for (int i = 0; i < descriptor->nested_type_count(); ++i) {
            pending.push_back(descriptor->nested_type(i));
        }
    }
}

}  // namespace velpack
