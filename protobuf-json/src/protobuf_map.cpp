#include "protobuf-json/src/protobuf_map.h"

namespace protobuf_json {

const char* const KEY_NAME = "key";
const char* const VALUE_NAME = "value";

bool IsProtobufMap(const google::protobuf::FieldDescriptor* field) {
    using google::protobuf::FieldDescriptor;
    if (field->type() != FieldDescriptor::TYPE_MESSAGE || !field->is_repeated()) {
        return false;
    }
    const google::protobuf::Descriptor* entry = field->message_type();
    if (entry == nullptr || entry->field_count() != 2) {
        return false;
    }
    const FieldDescriptor* key = entry->field(KEY_INDEX);
    if (key->is_repeated() || key->cpp_type() != FieldDescriptor::CPPTYPE_STRING ||
        key->name() != KEY_NAME) {
        return false;
    }
    return entry->field(VALUE_INDEX)->name() == VALUE_NAME;
}

}  // namespace protobuf_json
