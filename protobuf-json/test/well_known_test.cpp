// The zelno.protobuf well-known types: their compact JSON forms both ways, and their wire form.

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "proto/zelno/protobuf/any.pb.h"
#include "proto/zelno/protobuf/duration.pb.h"
#include "proto/zelno/protobuf/struct.pb.h"
#include "proto/zelno/protobuf/timestamp.pb.h"
#include "proto/zelno/protobuf/wrappers.pb.h"
#include "protobuf-json/test/json_test.pb.h"
#include "protobuf-json/test/json_test_util.h"

namespace protobuf_json_test {
namespace {

using ::testing::HasSubstr;

// Reads into AllKinds with the well-known types on.
void ExpectReads(std::vector<Case> cases) {
    for (Case& c : cases) {
        c.switches |= kWellKnown;
    }
    ExpectCases(cases);
}

TEST(WellKnownTest, WrappersReadTheirBareValues) {
    ExpectReads({
        {R"({"w_bool": true, "w_int32": -5, "w_uint32": 4294967295})", kNone, true, "",
         "w_int32 { value: -5 } w_uint32 { value: 4294967295 } w_bool { value: true }"},
        {R"({"w_bool": 1})", kNone, false, "Invalid data type for BoolValue: 6", "w_bool { }"},
        {R"({"w_bool": "true"})", kNone, false, "Invalid data type for BoolValue: 5", "w_bool { }"},
        {R"({"w_int32": 2147483648})", kNone, false, "Invalid data type for Int32Value: 6",
         "w_int32 { }"},
        {R"({"w_int32": 1.0})", kNone, false, "Invalid data type for Int32Value: 6", "w_int32 { }"},
        {R"({"w_uint32": -1})", kNone, false, "Invalid data type for UInt32Value: 6",
         "w_uint32 { }"},
        {R"({"w_double": 2.0, "w_float": 0.5})", kNone, true, "",
         "w_double { value: 2 } w_float { value: 0.5 }"},
        {R"({"w_double": 2})", kNone, false, "Invalid data type for DoubleValue: 6",
         "w_double { }"},
        {R"({"w_float": 2})", kNone, false, "Invalid data type for FloatValue: 6", "w_float { }"},
        {R"({"w_double": "NaN", "w_float": "-Infinity"})", kNone, true, "",
         "w_double { value: nan } w_float { value: -inf }"},
        {R"({"w_float": 1e40})", kNone, false, "Invalid value for FloatValue: 1e+40",
         "w_float { }"},
        {R"({"w_int64": "-9223372036854775808", "w_uint64": "18446744073709551615"})", kNone, true,
         "", "w_int64 { value: -9223372036854775808 } w_uint64 { value: 18446744073709551615 }"},
        {R"({"w_int64": 12})", kNone, false, "Invalid data type for Int64Value: 6", "w_int64 { }"},
        // Strictly one number of the type: no blanks, no empty text, no wrapping or clamping.
        {R"({"w_int64": " 1"})", kNone, false, "Invalid value for Int64Value:  1", "w_int64 { }"},
        {R"({"w_int64": "1 "})", kNone, false, "Invalid value for Int64Value: 1 ", "w_int64 { }"},
        {R"({"w_int64": ""})", kNone, false, "Invalid value for Int64Value: ", "w_int64 { }"},
        {R"({"w_int64": "99999999999999999999"})", kNone, false,
         "Invalid value for Int64Value: 99999999999999999999", "w_int64 { }"},
        {R"({"w_uint64": "-1"})", kNone, false, "Invalid value for UInt64Value: -1",
         "w_uint64 { }"},
        {R"({"w_uint64": "18446744073709551616"})", kNone, false,
         "Invalid value for UInt64Value: 18446744073709551616", "w_uint64 { }"},
        {R"({"w_string": "", "w_bytes": "aGk="})", kNone, true, "",
         "w_string { value: \"\" } w_bytes { value: \"hi\" }"},
        {R"({"w_string": 5})", kNone, false, "Invalid data type for StringValue: 6",
         "w_string { }"},
        {R"({"w_bytes": "aGk"})", kNone, false, "Base64Decode fail, value: aGk", "w_bytes { }"},
        {R"({"r_w_int64": ["1", "2"]})", kNone, true, "",
         "r_w_int64 { value: 1 } r_w_int64 { value: 2 }"},
        {R"({"r_w_int64": ["1", 2]})", kNone, false, "Invalid data type for Int64Value: 6",
         "r_w_int64 { value: 1 } r_w_int64 { }"},
        {R"({"r_w_int64": [null]})", kNone, false, "Invalid data type for Int64Value: 0",
         "r_w_int64 { }"},
    });
}

TEST(WellKnownTest, DurationAndTimestampReadTheirText) {
    ExpectReads({
        {R"({"w_duration": "-1.5s", "w_timestamp": "1970-01-01T01:00:00+01:00"})", kNone, true, "",
         "w_duration { seconds: -1 nanos: -500000000 } w_timestamp { seconds: 0 nanos: 0 }"},
        {R"({"w_duration": "1.5"})", kNone, false, "Invalid duration format: 1.5",
         "w_duration { }"},
        {R"({"w_duration": "315576000001s"})", kNone, false,
         "Invalid duration format: 315576000001s", "w_duration { }"},
        {R"({"w_timestamp": "1970-01-01 00:00:00Z"})", kNone, false,
         "Invalid time format: 1970-01-01 00:00:00Z", "w_timestamp { }"},
        {R"({"w_timestamp": 0})", kNone, false, "Invalid data type for Timestamp: 6",
         "w_timestamp { }"},
    });
    // The root itself may be a well-known type in its compact form.
    zelno::protobuf::Timestamp timestamp;
    EXPECT_TRUE(Read("\"1970-01-01T00:00:00.5Z\"", &timestamp, WellKnownReadOptions()).is_ok);
    EXPECT_EQ("seconds: 0 nanos: 500000000", timestamp.ShortDebugString());
    EXPECT_EQ("`json_value' is not a json object. Timestamp",
              Read("\"1970-01-01T00:00:00Z\"", &timestamp).error);
    // Without the switch a wrapper is an ordinary object.
    zelno::protobuf::BoolValue flag;
    EXPECT_TRUE(Read(R"({"value": true})", &flag).is_ok);
    EXPECT_TRUE(flag.value());
}

TEST(WellKnownTest, ErrorsFollowTheSeparatorConvention) {
    AllKinds message;
    std::string error = "x";
    Json2PbOptions options = WellKnownReadOptions();
    // The error string is emptied by the entry point, so a converter keeps appending to it.
    EXPECT_FALSE(
        JsonToProtoMessage(R"({"f_int32": true, "w_struct": true})", &message, options, &error));
    EXPECT_EQ(
        "Invalid value `true' for optional field `protobuf_json_test.AllKinds.f_int32' "
        "which SHOULD be INT32, Invalid data type for Struct: 2",
        error);
}

TEST(WellKnownTest, StructReadsAnyObject) {
    ExpectReads({
        {R"({"w_struct": {"a": 1, "b": [true, null], "c": {"d": "x"}, "a": 9007199254740993}})",
         kNone, true, "",
         "w_struct { fields { key: \"a\" value { number_value: 1 } } fields { key: \"b\" value { "
         "list_value { values { bool_value: true } values { null_value: NULL_VALUE } } } } fields "
         "{ key: \"c\" value { struct_value { fields { key: \"d\" value { string_value: \"x\" } } "
         "} } } fields { key: \"a\" value { number_value: 9007199254740992 } } }"},
        {R"({"w_struct": {}})", kNone, true, "", "w_struct { }"},
        {R"({"w_struct": [1]})", kNone, false, "Invalid data type for Struct: 4", "w_struct { }"},
        {R"({"w_struct": "s"})", kNone, false, "Invalid data type for Struct: 5", "w_struct { }"},
        // Value and ListValue have compact forms only inside a Struct.
        {R"({"w_value": {"string_value": "s"}})", kNone, true, "",
         "w_value { string_value: \"s\" }"},
        {R"({"w_value": "s"})", kNone, false, "`json_value' is not a json object. Value",
         "w_value { }"},
        {R"({"w_list": [1]})", kNone, false, "`json_value' is not a json object. ListValue",
         "w_list { }"},
    });
    zelno::protobuf::Struct fields;
    ASSERT_TRUE(
        Read(R"({"fields": [{"key": "a", "value": {"string_value": "b"}}]})", &fields).is_ok);
    EXPECT_EQ("fields { key: \"a\" value { string_value: \"b\" } }", fields.ShortDebugString());
}

std::string Packed(const google::protobuf::Message& message) { return message.SerializeAsString(); }

TEST(WellKnownTest, AnyReadsTheNamedTypeBesideItsTypeMember) {
    AllKinds message;
    ASSERT_TRUE(Read(R"({"w_any": {"@type": "x/protobuf_json_test.Sub", "id": 5, "name": "n"}})",
                     &message, WellKnownReadOptions())
                    .is_ok);
    Sub sub;
    sub.set_id(5);
    sub.set_name("n");
    EXPECT_EQ("x/protobuf_json_test.Sub", message.w_any().type_url());
    EXPECT_EQ(Packed(sub), message.w_any().value());

    // A packed well-known type keeps its compact form under "value".
    message.Clear();
    ASSERT_TRUE(Read(R"({"w_any": {"@type": "zelno.protobuf.Duration", "value": "1.5s"}})",
                     &message, WellKnownReadOptions())
                    .is_ok);
    zelno::protobuf::Duration duration;
    duration.set_seconds(1);
    duration.set_nanos(500000000);
    EXPECT_EQ(Packed(duration), message.w_any().value());
    message.Clear();
    ASSERT_TRUE(Read(R"({"w_any": {"@type": "x/zelno.protobuf.Struct", "value": {"k": "v"}}})",
                     &message, WellKnownReadOptions())
                    .is_ok);
    zelno::protobuf::Struct fields;
    ASSERT_TRUE(fields.ParseFromString(message.w_any().value()));
    EXPECT_EQ("fields { key: \"k\" value { string_value: \"v\" } }", fields.ShortDebugString());

    ExpectReads({
        {R"({"w_any": {"@type": "x/zelno.protobuf.Duration", "value": 1}})", kNone, false,
         "Invalid data type for Duration: 6", "w_any { type_url: \"x/zelno.protobuf.Duration\" }"},
        {R"({"w_any": {"@type": "x/zelno.protobuf.Any", "@type": "x"}})", kNone, false,
         "Nested Any is not allowed, type: x/zelno.protobuf.Any",
         "w_any { type_url: \"x/zelno.protobuf.Any\" }"},
        {R"({"w_any": {"id": 1}})", kNone, false, "`@type' key not found for Any", "w_any { }"},
        {R"({"w_any": {"@type": 5}})", kNone, false, "Invalid `@type' value type: 6", "w_any { }"},
        {R"({"w_any": {"@type": "x/no.Such"}})", kNone, false,
         "Create dynamic proto message failed, type: x/no.Such",
         "w_any { type_url: \"x/no.Such\" }"},
        {R"({"w_any": {"@type": ""}})", kNone, false,
         "Create dynamic proto message failed, type: ", "w_any { type_url: \"\" }"},
        {R"({"w_any": "s"})", kNone, false, "Invalid data type for Any: 5", "w_any { }"},
        {R"({"w_any": {"@type": "protobuf_json_test.WithRequired", "id": 1}})", kNone, false,
         "Missing required field: protobuf_json_test.WithRequired.second",
         "w_any { type_url: \"protobuf_json_test.WithRequired\" }"},
    });
    // Without the required-field check the packed message is kept as far as it goes.
    Json2PbOptions options = WellKnownReadOptions();
    options.disable_check_required_field = true;
    message.Clear();
    ASSERT_TRUE(Read(R"({"w_any": {"@type": "protobuf_json_test.WithRequired", "id": 1}})",
                     &message, options)
                    .is_ok);
    WithRequired partial;
    partial.set_id(1);
    EXPECT_EQ(partial.SerializePartialAsString(), message.w_any().value());
}

// One message written with the well-known types on: the compact text, or the error text.
struct WriteCase {
    std::function<void(AllKinds*)> fill;
    bool is_ok;
    std::string text;
};

void ExpectWrites(const std::vector<WriteCase>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
        AllKinds message;
        cases[i].fill(&message);
        Pb2JsonOptions options = WellKnownWriteOptions();
        options.jsonify_empty_map = false;
        const WriteResult result = Write(message, options);
        EXPECT_EQ(cases[i].is_ok, result.is_ok) << "case " << i;
        EXPECT_EQ(cases[i].text, result.is_ok ? result.json : result.error) << "case " << i;
        if (!result.is_ok) {
            rapidjson::Document document;
            EXPECT_FALSE(document.Parse(result.json.c_str()).HasParseError()) << result.json;
        }
    }
}

TEST(WellKnownTest, WrappersWriteTheirBareValues) {
    ExpectWrites({
        {[](AllKinds* m) { m->mutable_w_int32()->set_value(5); }, true, R"({"w_int32":5})"},
        {[](AllKinds* m) {
             m->mutable_w_int64()->set_value(-1);
             m->mutable_w_uint64()->set_value(std::numeric_limits<uint64_t>::max());
             m->mutable_w_uint32()->set_value(4294967295u);
         },
         true, R"({"w_int64":"-1","w_uint64":"18446744073709551615","w_uint32":4294967295})"},
        {[](AllKinds* m) {
             m->mutable_w_float()->set_value(0.1f);
             m->mutable_w_double()->set_value(-0.0);
         },
         true, R"({"w_double":-0.0,"w_float":0.10000000149011612})"},
        {[](AllKinds* m) {
             m->mutable_w_double()->set_value(std::numeric_limits<double>::infinity());
             m->mutable_w_float()->set_value(std::numeric_limits<float>::quiet_NaN());
         },
         true, R"({"w_double":"Infinity","w_float":"NaN"})"},
        {[](AllKinds* m) {
             m->mutable_w_int64();
             m->mutable_w_bool();
             m->mutable_w_string();
             m->mutable_w_bytes();
         },
         true, R"({"w_int64":"0","w_bool":false,"w_string":"","w_bytes":""})"},
        {[](AllKinds* m) {
             m->mutable_w_string()->set_value("\"\n");
             m->mutable_w_bytes()->set_value("hi");
         },
         true, R"({"w_string":"\"\n","w_bytes":"aGk="})"},
        {[](AllKinds* m) {
             m->mutable_w_duration()->set_seconds(1);
             m->mutable_w_duration()->set_nanos(500000000);
             m->mutable_w_timestamp();
         },
         true, R"({"w_duration":"1.500s","w_timestamp":"1970-01-01T00:00:00Z"})"},
        {[](AllKinds* m) { m->mutable_w_duration()->set_seconds(315576000001); }, false,
         "DurationToString fail, seconds:315576000001 nanos:0"},
        {[](AllKinds* m) { m->mutable_w_timestamp()->set_nanos(-1); }, false,
         "TimestampToString fail, seconds:0 nanos:-1"},
        // Value and ListValue outside a Struct are ordinary messages.
        {[](AllKinds* m) { m->mutable_w_value()->set_number_value(2); }, true,
         R"({"w_value":{"number_value":2.0}})"},
    });
    zelno::protobuf::Int32Value root;
    root.set_value(7);
    EXPECT_EQ("7", Write(root, WellKnownWriteOptions()).json);
    EXPECT_EQ(R"({"value":7})", Write(root).json);
}

TEST(WellKnownTest, StructWritesItsPairsAsAnObject) {
    ExpectWrites({
        {[](AllKinds* m) {
             zelno::protobuf::Struct* s = m->mutable_w_struct();
             zelno::protobuf::ValueWithKey* a = s->add_fields();
             a->set_key("a");
             a->mutable_value()->set_number_value(1);
             zelno::protobuf::ValueWithKey* b = s->add_fields();
             b->set_key("b");
             b->mutable_value()->set_string_value("x");
             zelno::protobuf::ValueWithKey* again = s->add_fields();
             again->set_key("a");
             zelno::protobuf::ListValue* list = again->mutable_value()->mutable_list_value();
             list->add_values()->mutable_list_value();
             list->add_values()->mutable_struct_value();
             list->add_values()->set_null_value(zelno::protobuf::NULL_VALUE);
             zelno::protobuf::Value* both = list->add_values();
             both->set_bool_value(false);
             both->set_string_value("s");
         },
         true, R"({"w_struct":{"a":1.0,"b":"x","a":[[],{},null,false]}})"},
        {[](AllKinds* m) { m->mutable_w_struct()->add_fields()->set_key("k\"\x01"); }, false,
         "Can not find value type"},
        {[](AllKinds* m) {
             m->mutable_w_struct()
                 ->add_fields()
                 ->mutable_value()
                 ->mutable_list_value()
                 ->add_values();
         },
         false, "Can not find value type"},
    });
}

TEST(WellKnownTest, AnyWritesItsTypeAndThePackedMessage) {
    Sub sub;
    sub.set_id(1);
    zelno::protobuf::Duration duration;
    duration.set_seconds(2);
    zelno::protobuf::Any inner;
    inner.set_type_url("x/protobuf_json_test.Sub");
    WithRequired partial;
    partial.set_id(1);
    ExpectWrites({
        {[&](AllKinds* m) {
             m->mutable_w_any()->set_type_url("x/protobuf_json_test.Sub");
             m->mutable_w_any()->set_value(sub.SerializeAsString());
         },
         true, R"({"w_any":{"@type":"x/protobuf_json_test.Sub","id":1}})"},
        {[&](AllKinds* m) {
             m->mutable_w_any()->set_type_url("zelno.protobuf.Duration");
             m->mutable_w_any()->set_value(duration.SerializeAsString());
         },
         true, R"({"w_any":{"@type":"zelno.protobuf.Duration","value":"2s"}})"},
        {[](AllKinds* m) { m->mutable_w_any(); }, true, R"({"w_any":{}})"},
        {[](AllKinds* m) { m->mutable_w_any()->set_type_url("x/no.Such"); }, true,
         R"({"w_any":{"@type":"x/no.Such"}})"},
        {[](AllKinds* m) { m->mutable_w_any()->set_value("x"); }, false,
         "Invalid Any without type_url"},
        {[](AllKinds* m) {
             m->mutable_w_any()->set_type_url("x/no.Such");
             m->mutable_w_any()->set_value("x");
         },
         false, "Create dynamic proto message failed, type: x/no.Such"},
        {[](AllKinds* m) {
             m->mutable_w_any()->set_type_url("x/protobuf_json_test.Sub");
             m->mutable_w_any()->set_value("\xff");
         },
         false, "Parse value failed, type: x/protobuf_json_test.Sub"},
        {[&](AllKinds* m) {
             m->mutable_w_any()->set_type_url("protobuf_json_test.WithRequired");
             m->mutable_w_any()->set_value(partial.SerializePartialAsString());
         },
         false, "Missing required field: protobuf_json_test.WithRequired.second"},
        {[&](AllKinds* m) {
             m->mutable_w_any()->set_type_url("x/zelno.protobuf.Any");
             m->mutable_w_any()->set_value(inner.SerializeAsString());
         },
         false, "Nested Any is not allowed, type: x/zelno.protobuf.Any"},
    });
    // A failure inside a repeated field of the packed message closes every level it opened.
    AllKinds packed;
    packed.add_r_w_duration()->set_seconds(1);
    packed.add_r_w_duration()->set_seconds(-1);
    packed.mutable_r_w_duration(1)->set_nanos(1);
    ExpectWrites({
        {[&](AllKinds* m) {
             m->mutable_w_any()->set_type_url("protobuf_json_test.AllKinds");
             m->mutable_w_any()->set_value(packed.SerializeAsString());
         },
         false, "DurationToString fail, seconds:-1 nanos:1"},
    });
}

// Written with the well-known types on, every message reads back to the same bytes.
TEST(WellKnownTest, CompactFormsReadBack) {
    AllKinds message;
    message.mutable_w_duration()->set_seconds(-3);
    message.mutable_w_duration()->set_nanos(-1000);
    message.mutable_w_timestamp()->set_seconds(-1);
    message.mutable_w_timestamp()->set_nanos(999999999);
    message.mutable_w_double()->set_value(std::numeric_limits<double>::infinity());
    message.mutable_w_float()->set_value(3.4028235e38f);
    message.mutable_w_int64()->set_value(std::numeric_limits<int64_t>::min());
    message.mutable_w_uint64()->set_value(std::numeric_limits<uint64_t>::max());
    message.mutable_w_bytes()->set_value(std::string("\0\xff", 2));
    zelno::protobuf::ValueWithKey* field = message.mutable_w_struct()->add_fields();
    field->set_key("k");
    field->mutable_value()->set_string_value("v");
    // The text form sets both fields of a duration or timestamp.
    zelno::protobuf::Duration duration;
    duration.set_seconds(5);
    duration.set_nanos(0);
    message.mutable_w_any()->set_type_url("type.example/zelno.protobuf.Duration");
    message.mutable_w_any()->set_value(duration.SerializeAsString());
    (*message.mutable_m_string_timestamp())["t"].set_seconds(86400);
    (*message.mutable_m_string_timestamp())["t"].set_nanos(0);
    message.add_r_w_int64()->set_value(7);
    for (bool is_pretty : {false, true}) {
        Pb2JsonOptions options = WellKnownWriteOptions();
        options.pretty_json = is_pretty;
        const WriteResult written = Write(message, options);
        ASSERT_TRUE(written.is_ok) << written.error;
        AllKinds back;
        const ReadResult read = Read(written.json, &back, WellKnownReadOptions());
        ASSERT_TRUE(read.is_ok) << read.error << "\n" << written.json;
        EXPECT_EQ(message.SerializeAsString(), back.SerializeAsString()) << written.json;
    }
}

std::string Bytes(std::initializer_list<int> bytes) {
    std::string result;
    for (int byte : bytes) {
        result.push_back(static_cast<char>(byte));
    }
    return result;
}

TEST(WellKnownTest, WireForms) {
    EXPECT_EQ("", zelno::protobuf::Struct().SerializeAsString());
    EXPECT_EQ("", zelno::protobuf::Int32Value().SerializeAsString());
    zelno::protobuf::BoolValue flag;
    flag.set_value(false);
    EXPECT_EQ(Bytes({0x08, 0x00}), flag.SerializeAsString());
    zelno::protobuf::DoubleValue real;
    real.set_value(0);
    EXPECT_EQ(Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0}), real.SerializeAsString());
    zelno::protobuf::StringValue text;
    text.set_value("");
    EXPECT_EQ(Bytes({0x0A, 0x00}), text.SerializeAsString());
    zelno::protobuf::Int32Value minus_one;
    minus_one.set_value(-1);
    EXPECT_EQ(Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
              minus_one.SerializeAsString());
    zelno::protobuf::Duration nanos;
    nanos.set_nanos(-1);
    EXPECT_EQ(Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
              nanos.SerializeAsString());

    zelno::protobuf::Value both;
    both.set_number_value(1.0);
    both.set_string_value("a");
    const std::string wire =
        Bytes({0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x1A, 0x01, 0x61});
    EXPECT_EQ(wire, both.SerializeAsString());
    zelno::protobuf::Value parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    EXPECT_TRUE(parsed.has_number_value());
    EXPECT_TRUE(parsed.has_string_value());

    // An unknown NullValue number stays an unknown field and is written back.
    ASSERT_TRUE(parsed.ParseFromString(Bytes({0x08, 0x01})));
    EXPECT_FALSE(parsed.has_null_value());
    EXPECT_EQ(Bytes({0x08, 0x01}), parsed.SerializeAsString());
    ASSERT_TRUE(parsed.ParseFromString(Bytes({0x08, 0x00})));
    EXPECT_TRUE(parsed.has_null_value());
}

}  // namespace
}  // namespace protobuf_json_test
