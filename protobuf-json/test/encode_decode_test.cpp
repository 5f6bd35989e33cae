// The field-name escape and the map-field test.

#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "proto/zelno/protobuf/struct.pb.h"
#include "protobuf-json/src/encode_decode.h"
#include "protobuf-json/src/protobuf_map.h"
#include "protobuf-json/test/json_test.pb.h"

namespace {

using protobuf_json::decode_name;
using protobuf_json::encode_name;

const char kUntouched[] = "untouched";

struct NameCase {
    std::string input;
    bool is_changed;
    std::string output;  // meaningful when is_changed
};

TEST(EncodeDecodeTest, EncodeEscapesWhatNoFieldNameMayHold) {
    const NameCase cases[] = {
        {"user_id", false, ""},
        {"a-b", true, "a_Z045_b"},
        {"2x", true, "_Z050_x"},
        {"x2", false, ""},
        {"a.b c", true, "a_Z046_b_Z032_c"},
        {"-", true, "_Z045_"},
        {"\xE4", true, "_Z228_"},
        {"_Z045_", false, ""},
        {"", false, ""},
    };
    for (const NameCase& c : cases) {
        std::string output = kUntouched;
        EXPECT_EQ(c.is_changed, encode_name(c.input, output)) << c.input;
        EXPECT_EQ(c.is_changed ? c.output : kUntouched, output) << c.input;
    }
}

TEST(EncodeDecodeTest, DecodeReplacesEveryValidEscape) {
    const NameCase cases[] = {
        {"a_Z045_b", true, "a-b"},
        {"_Z050_x", true, "2x"},
        {"_Z045_", true, "-"},
        {"a_Z000_b", true, std::string("a\0b", 3)},
        {"_Z095_Z065_", true, "_Z065_"},
        {"a_Z999_b_Z045_", true, "a_Z999_b-"},
        {"a_Z256_b", false, ""},
        {"a_z045_b", false, ""},
        {"a_Z45_b", false, ""},
        {"x_Z04", false, ""},
        {"", false, ""},
    };
    for (const NameCase& c : cases) {
        std::string output = kUntouched;
        EXPECT_EQ(c.is_changed, decode_name(c.input, output)) << c.input;
        EXPECT_EQ(c.is_changed ? c.output : kUntouched, output) << c.input;
    }
}

TEST(EncodeDecodeTest, DecodeUndoesEncode) {
    const std::string names[] = {"a-b", "1st", "x.y.z", std::string("\0\xff", 2), "héllo"};
    for (const std::string& name : names) {
        std::string encoded;
        ASSERT_TRUE(encode_name(name, encoded));
        std::string decoded;
        ASSERT_TRUE(decode_name(encoded, decoded));
        EXPECT_EQ(name, decoded);
    }
}

const google::protobuf::FieldDescriptor* Field(const google::protobuf::Descriptor* type,
                                               const std::string& name) {
    const google::protobuf::FieldDescriptor* field = type->FindFieldByName(name);
    EXPECT_NE(nullptr, field) << name;
    return field;
}

TEST(EncodeDecodeTest, MapFieldsAreRepeatedKeyValueEntriesWithAStringKey) {
    const google::protobuf::Descriptor* all = protobuf_json_test::AllKinds::descriptor();
    EXPECT_TRUE(protobuf_json::IsProtobufMap(Field(all, "m_string_int32")));
    EXPECT_TRUE(protobuf_json::IsProtobufMap(Field(all, "m_string_sub")));
    EXPECT_TRUE(protobuf_json::IsProtobufMap(Field(all, "m_entries")));
    EXPECT_TRUE(
        protobuf_json::IsProtobufMap(Field(zelno::protobuf::Struct::descriptor(), "fields")));
    EXPECT_FALSE(protobuf_json::IsProtobufMap(Field(all, "m_int32_string")));
    EXPECT_FALSE(protobuf_json::IsProtobufMap(Field(all, "r_message")));
    EXPECT_FALSE(protobuf_json::IsProtobufMap(Field(all, "w_any")));
    EXPECT_FALSE(protobuf_json::IsProtobufMap(Field(all, "r_int32")));
    // A required value field is still a value field.
    EXPECT_TRUE(protobuf_json::IsProtobufMap(
        Field(protobuf_json_test::WithRequiredMap::descriptor(), "entries")));
}

}  // namespace
