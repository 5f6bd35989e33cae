#include "protobuf-json/test/random_message.h"

#include <math.h>
#include <string.h>

#include <cfloat>
#include <limits>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "proto/zelno/protobuf/any.pb.h"
#include "proto/zelno/protobuf/duration.pb.h"
#include "proto/zelno/protobuf/struct.pb.h"
#include "proto/zelno/protobuf/timestamp.pb.h"
#include "proto/zelno/protobuf/wrappers.pb.h"
#include "protobuf-json/src/detail/known_extensions.h"
#include "protobuf-json/src/protobuf_map.h"
#include "protobuf-json/test/json_test.pb.h"

namespace protobuf_json_test {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

RandomMessage::RandomMessage(uint64_t seed, bool is_compact_form)
    : _random(seed), _is_compact_form(is_compact_form) {}

bool RandomMessage::OneIn(int n) { return Below(n) == 0; }

int RandomMessage::Below(int n) { return static_cast<int>(_random() % static_cast<uint64_t>(n)); }

int32_t RandomMessage::Int32() {
    const int32_t picks[] = {0, 1, -1, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max()};
    return OneIn(2) ? picks[Below(5)] : static_cast<int32_t>(_random());
}

int64_t RandomMessage::Int64() {
    const int64_t picks[] = {0, -1, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max(), (int64_t(1) << 53) + 1};
    return OneIn(2) ? picks[Below(5)] : static_cast<int64_t>(_random()) >> Below(64);
}

uint32_t RandomMessage::UInt32() {
    return OneIn(3) ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(_random());
}

uint64_t RandomMessage::UInt64() {
    return OneIn(3) ? std::numeric_limits<uint64_t>::max() : _random() >> Below(64);
}

double RandomMessage::Double() {
    const double picks[] = {0.0,
                            -0.0,
                            1.5,
                            0.1,
                            1e300,
                            -1e-300,
                            5e-324,
                            DBL_MAX,
                            1e21,
                            123456789.125,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    if (OneIn(2)) {
        return picks[Below(sizeof(picks) / sizeof(picks[0]))];
    }
    double value = 0;
    do {
        const uint64_t bits = _random();
        memcpy(&value, &bits, sizeof(value));
    } while (!std::isfinite(value));
    return value;
}

float RandomMessage::Float() {
    const float picks[] = {0.0f,
                           -0.0f,
                           0.1f,
                           FLT_MAX,
                           -FLT_MAX,
                           FLT_MIN,
                           std::numeric_limits<float>::denorm_min(),
                           16777217.0f,
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity()};
    if (OneIn(2)) {
        return picks[Below(sizeof(picks) / sizeof(picks[0]))];
    }
    float value = 0;
    do {
        const uint32_t bits = static_cast<uint32_t>(_random());
        memcpy(&value, &bits, sizeof(value));
    } while (!std::isfinite(value));
    return value;
}

// Valid UTF-8 with the characters that JSON escapes (NUL included) or that take several bytes.
std::string RandomMessage::String() {
    static const std::string kPieces[] = {"a",
                                          "Z",
                                          "0",
                                          " ",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          std::string(1, '\0'),
                                          "\xC3\xA9",
                                          "\xE4\xB8\xAD",
                                          "\xF0\x9F\x98\x80",
                                          "_Z045_"};
    std::string text;
    const int length = Below(10);
    for (int i = 0; i < length; ++i) {
        text.append(kPieces[Below(sizeof(kPieces) / sizeof(kPieces[0]))]);
    }
    return text;
}

std::string RandomMessage::Bytes() {
    std::string bytes(Below(12), '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(_random());
    }
    return bytes;
}

void RandomMessage::Fill(Message* message, int max_depth) {
    if (_is_compact_form && FillWellKnown(message, max_depth)) {
        return;
    }
    const Descriptor* descriptor = message->GetDescriptor();
    std::vector<const FieldDescriptor*> fields;
    protobuf_json::AppendKnownExtensions(descriptor, &fields);
    for (int i = 0; i < descriptor->field_count(); ++i) {
        fields.push_back(descriptor->field(i));
    }
    for (const FieldDescriptor* field : fields) {
        const bool is_message = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        if (is_message && max_depth <= 0 && !field->is_required()) {
            continue;
        }
        if (field->containing_oneof() != nullptr &&
            message->GetReflection()->HasOneof(*message, field->containing_oneof())) {
            continue;
        }
        if (field->is_required() || OneIn(2)) {
            FillField(message, field, max_depth);
        }
    }
}

void RandomMessage::FillField(Message* message, const FieldDescriptor* field, int max_depth) {
    if (!field->is_repeated()) {
        AddValue(message, field, max_depth);
        return;
    }
    const int count = Below(4);
    for (int i = 0; i < count; ++i) {
        AddValue(message, field, max_depth);
    }
}

void RandomMessage::AddValue(Message* message, const FieldDescriptor* field, int max_depth) {
    const Reflection* reflection = message->GetReflection();
    const bool is_repeated = field->is_repeated();
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        is_repeated ? reflection->AddInt32(message, field, Int32())
                    : reflection->SetInt32(message, field, Int32());
        return;
    case FieldDescriptor::CPPTYPE_INT64:
        is_repeated ? reflection->AddInt64(message, field, Int64())
                    : reflection->SetInt64(message, field, Int64());
        return;
    case FieldDescriptor::CPPTYPE_UINT32:
        is_repeated ? reflection->AddUInt32(message, field, UInt32())
                    : reflection->SetUInt32(message, field, UInt32());
        return;
    case FieldDescriptor::CPPTYPE_UINT64:
        is_repeated ? reflection->AddUInt64(message, field, UInt64())
                    : reflection->SetUInt64(message, field, UInt64());
        return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
        is_repeated ? reflection->AddDouble(message, field, Double())
                    : reflection->SetDouble(message, field, Double());
        return;
    case FieldDescriptor::CPPTYPE_FLOAT:
        is_repeated ? reflection->AddFloat(message, field, Float())
                    : reflection->SetFloat(message, field, Float());
        return;
    case FieldDescriptor::CPPTYPE_BOOL:
        is_repeated ? reflection->AddBool(message, field, OneIn(2))
                    : reflection->SetBool(message, field, OneIn(2));
        return;
    case FieldDescriptor::CPPTYPE_ENUM: {
        const google::protobuf::EnumDescriptor* type = field->enum_type();
        const google::protobuf::EnumValueDescriptor* value =
            type->value(Below(type->value_count()));
        is_repeated ? reflection->AddEnum(message, field, value)
                    : reflection->SetEnum(message, field, value);
        return;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
        const std::string value = field->type() == FieldDescriptor::TYPE_BYTES ? Bytes() : String();
        is_repeated ? reflection->AddString(message, field, value)
                    : reflection->SetString(message, field, value);
        return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
        Message* sub = is_repeated ? reflection->AddMessage(message, field)
                                   : reflection->MutableMessage(message, field);
        Fill(sub, max_depth - 1);
        if (protobuf_json::IsProtobufMap(field)) {
            const Descriptor* entry = field->message_type();
            for (int i = 0; i < entry->field_count(); ++i) {
                if (!sub->GetReflection()->HasField(*sub, entry->field(i))) {
                    AddValue(sub, entry->field(i), max_depth - 1);
                }
            }
        }
        return;
    }
    }
}

bool RandomMessage::FillWellKnown(Message* message, int max_depth) {
    const Descriptor* descriptor = message->GetDescriptor();
    if (descriptor == zelno::protobuf::Duration::descriptor()) {
        const int64_t seconds = static_cast<int64_t>(_random() % 631152000001) - 315576000000;
        int32_t nanos = static_cast<int32_t>(_random() % 1000000000);
        if (seconds < 0 || (seconds == 0 && OneIn(2))) {
            nanos = -nanos;
        }
        static_cast<zelno::protobuf::Duration*>(message)->set_seconds(seconds);
        static_cast<zelno::protobuf::Duration*>(message)->set_nanos(nanos);
        return true;
    }
    if (descriptor == zelno::protobuf::Timestamp::descriptor()) {
        const int64_t seconds =
            static_cast<int64_t>(_random() % (253402300799 + 62135596800 + 1)) - 62135596800;
        static_cast<zelno::protobuf::Timestamp*>(message)->set_seconds(seconds);
        static_cast<zelno::protobuf::Timestamp*>(message)->set_nanos(
            static_cast<int32_t>(_random() % 1000000000));
        return true;
    }
    if (descriptor == zelno::protobuf::Struct::descriptor()) {
        FillStruct(message, max_depth);
        return true;
    }
    if (descriptor == zelno::protobuf::Any::descriptor()) {
        // An empty Any is written as {}, which the reader refuses for want of "@type".
        zelno::protobuf::Any* any = static_cast<zelno::protobuf::Any*>(message);
        Sub sub;
        zelno::protobuf::Duration duration;
        zelno::protobuf::Struct fields;
        Message* packed = OneIn(3)   ? static_cast<Message*>(&sub)
                          : OneIn(2) ? static_cast<Message*>(&duration)
                                     : static_cast<Message*>(&fields);
        Fill(packed, max_depth - 1);
        any->set_type_url((OneIn(2) ? "type.example/" : "") + packed->GetDescriptor()->full_name());
        any->set_value(packed->SerializeAsString());
        return true;
    }
    if (descriptor->file() == zelno::protobuf::DoubleValue::descriptor()->file() &&
        descriptor != zelno::protobuf::MapEntry::descriptor()) {
        AddValue(message, descriptor->field(0), max_depth);
        return true;
    }
    return false;
}

void RandomMessage::FillStruct(Message* message, int max_depth) {
    zelno::protobuf::Struct* fields = static_cast<zelno::protobuf::Struct*>(message);
    const int count = max_depth > 0 ? Below(4) : 0;
    for (int i = 0; i < count; ++i) {
        zelno::protobuf::ValueWithKey* field = fields->add_fields();
        field->set_key(String());
        FillJsonValue(field->mutable_value(), max_depth - 1);
    }
}

// A Value of exactly one kind, as a JSON value reads.
void RandomMessage::FillJsonValue(Message* message, int max_depth) {
    zelno::protobuf::Value* value = static_cast<zelno::protobuf::Value*>(message);
    switch (max_depth > 0 ? Below(6) : Below(4)) {
    case 0:
        value->set_null_value(zelno::protobuf::NULL_VALUE);
        return;
    case 1:
        value->set_bool_value(OneIn(2));
        return;
    case 2: {
        double number = Double();
        value->set_number_value(std::isfinite(number) ? number : 0.5);
        return;
    }
    case 3:
        value->set_string_value(String());
        return;
    case 4:
        FillStruct(value->mutable_struct_value(), max_depth);
        return;
    default: {
        zelno::protobuf::ListValue* list = value->mutable_list_value();
        const int count = Below(4);
        for (int i = 0; i < count; ++i) {
            FillJsonValue(list->add_values(), max_depth - 1);
        }
        return;
    }
    }
}

}  // namespace protobuf_json_test
