// Reading JSON into messages: the entry points, the message walk, the per-field rules and maps.

#include <errno.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/test/json_test.pb.h"
#include "protobuf-json/test/json_test_util.h"

namespace protobuf_json_test {
namespace {

std::string Invalid(const std::string& value, const std::string& field, const std::string& type,
                    bool is_optional = true) {
    return "Invalid value `" + value + "' for " + (is_optional ? "optional " : "") +
           "field `protobuf_json_test.AllKinds." + field + "' which SHOULD be " + type;
}

TEST(JsonToPbTest, BadTextFailsBeforeTouchingTheMessage) {
    const std::string texts[] = {"",        " \t\r\n", "{} x",          "{\"f_int32\": 1,}",
                                 "{/*c*/}", "NaN",     "{}{}",          "{\"f_int32\": 01}",
                                 "[1,",     "\"\\x\"", "\xEF\xBB\xBF{}"};
    for (const std::string& text : texts) {
        for (bool is_stream : {false, true}) {
            AllKinds message;
            message.set_f_int32(9);
            std::string error = "old";
            bool is_ok = false;
            if (is_stream) {
                BlockInputStream stream({text});
                is_ok = JsonToProtoMessage(&stream, &message, &error);
            } else {
                is_ok = JsonToProtoMessage(text, &message, &error);
            }
            EXPECT_FALSE(is_ok) << text;
            EXPECT_EQ("Invalid json format", error) << text;
            EXPECT_EQ("f_int32: 9", message.ShortDebugString()) << text;
        }
    }
}

TEST(JsonToPbTest, TextEndsAtTheFirstNul) {
    AllKinds message;
    EXPECT_TRUE(Read(std::string("{\"f_int32\": 3}\0 trailing }", 26), &message).is_ok);
    EXPECT_EQ(3, message.f_int32());
    BlockInputStream stream({std::string("{\"f_int32\": 4}\0{", 16)});
    EXPECT_TRUE(JsonToProtoMessage(&stream, &message, nullptr));
    EXPECT_EQ(4, message.f_int32());
}

TEST(JsonToPbTest, ErrorStringHoldsOnlyThisCallsTexts) {
    AllKinds message;
    std::string error = "old";
    EXPECT_TRUE(JsonToProtoMessage("{}", &message, &error));
    EXPECT_EQ("", error);
    error = "old";
    EXPECT_TRUE(JsonToProtoMessage("{\"f_int32\": true}", &message, &error));
    EXPECT_EQ(Invalid("true", "f_int32", "INT32"), error);
    // Without an error string the results are the same.
    EXPECT_TRUE(JsonToProtoMessage("{\"f_int32\": true}", &message, nullptr));
    EXPECT_FALSE(JsonToProtoMessage("{\"f_message\": 1}", &message, nullptr));
    EXPECT_FALSE(JsonToProtoMessage("{", &message, nullptr));
}

// Every way of cutting a text into blocks, with empty blocks between the pieces, reads like the
// whole text in one block.
TEST(JsonToPbTest, BlocksReadLikeOneText) {
    const std::string texts[] = {
        R"({"f_int32": -12345, "f_string": "a\"b\\c\u00e9\ud83d\ude00", "r_double": [1.5e-3, 2]})",
        R"({"f_message": {"id": 7, "name": "x"}, "m_string_int32": {"k": 1}, "f_bool": true})",
        R"({"f_int32": 1,})",
        R"({"f_int32": 1} x)",
    };
    for (const std::string& text : texts) {
        AllKinds expected;
        const ReadResult whole = Read(text, &expected);
        for (size_t first = 0; first <= text.size(); ++first) {
            for (size_t second = first; second <= text.size(); second += 7) {
                BlockInputStream stream({"", text.substr(0, first), "", "",
                                         text.substr(first, second - first), "",
                                         text.substr(second), ""});
                AllKinds message;
                std::string error;
                EXPECT_EQ(whole.is_ok, JsonToProtoMessage(&stream, &message, &error)) << text;
                EXPECT_EQ(whole.error, error);
                EXPECT_EQ(expected.SerializeAsString(), message.SerializeAsString());
            }
        }
        std::vector<std::string> characters = {""};
        for (char c : text) {
            characters.push_back(std::string(1, c));
            characters.push_back("");
        }
        BlockInputStream stream(characters);
        AllKinds message;
        EXPECT_EQ(whole.is_ok, JsonToProtoMessage(&stream, &message, nullptr)) << text;
        EXPECT_EQ(expected.SerializeAsString(), message.SerializeAsString());
    }
}

TEST(JsonToPbTest, StreamThatFailsAtOnceIsAnEmptyText) {
    BlockInputStream stream({});
    AllKinds message;
    std::string error;
    EXPECT_FALSE(JsonToProtoMessage(&stream, &message, &error));
    EXPECT_EQ("Invalid json format", error);
}

std::string Nested(const std::string& open, const std::string& inner, const std::string& close,
                   int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) {
        text += open;
    }
    text += inner;
    for (int i = 0; i < levels; ++i) {
        text += close;
    }
    return text;
}

TEST(JsonToPbTest, NestingIsBoundedAtOneHundredLevels) {
    Deep deep;
    EXPECT_TRUE(Read(Nested("{\"next\":", "{\"leaf\":1}", "}", 99), &deep).is_ok);
    const ReadResult too_deep = Read(Nested("{\"next\":", "{\"leaf\":1}", "}", 100), &deep);
    EXPECT_FALSE(too_deep.is_ok);
    EXPECT_EQ("json too deep", too_deep.error);
    // Far beyond the bound the parser stops at the bound instead of running out of stack.
    EXPECT_EQ("json too deep", Read(Nested("[", "", "]", 1000000), &deep).error);
    EXPECT_EQ("json too deep", Read(Nested("{\"a\":", "1", "}", 200000), &deep).error);
    zelno::protobuf::Struct fields;
    EXPECT_TRUE(Read(Nested("{\"a\":", "[]", "}", 99), &fields, WellKnownReadOptions()).is_ok);
    EXPECT_EQ("json too deep",
              Read(Nested("{\"a\":", "[[]]", "}", 99), &fields, WellKnownReadOptions()).error);
}

TEST(JsonToPbTest, RootMustBeAnObjectOrAnAdmittedArray) {
    SingleRepeated single;
    EXPECT_EQ("`json_value' is not a json object. SingleRepeated", Read("[1,2]", &single).error);
    ASSERT_TRUE(Read("[1,2]", &single, OptionsOf(kRootArray)).is_ok);
    EXPECT_EQ("ids: 1 ids: 2", single.ShortDebugString());
    TwoFields two;
    EXPECT_EQ("`json_value' of type array is not allowed here.",
              Read("[1,2]", &two, OptionsOf(kRootArray)).error);
    SingleSingular singular;
    EXPECT_EQ("`json_value' of type array is not allowed here.",
              Read("[1]", &singular, OptionsOf(kRootArray)).error);
    EXPECT_EQ("`json_value' is not a json object. SingleSingular", Read("1", &singular).error);
    EXPECT_EQ("`json_value' is not a json object. SingleSingular", Read("\"s\"", &singular).error);
    AllKinds all;
    EXPECT_EQ("`json_value' of type array is not allowed here.",
              Read("[]", &all, OptionsOf(kRootArray)).error);
    // Below the root an array is never a message.
    EXPECT_EQ("`json_value' is not a json object. Sub",
              Read("{\"f_message\": [1]}", &all, OptionsOf(kRootArray)).error);
}

TEST(JsonToPbTest, ConversionMergesIntoTheMessage) {
    AllKinds message;
    message.set_f_int32(1);
    message.set_f_string("kept");
    message.add_r_int32(1);
    message.mutable_f_message()->set_name("kept");
    ASSERT_TRUE(
        Read(R"({"f_int32": 2, "r_int32": [2, 3], "f_message": {"id": 4}})", &message).is_ok);
    EXPECT_EQ(
        "f_int32: 2 f_string: \"kept\" f_message { id: 4 name: \"kept\" } r_int32: 1 r_int32: 2 "
        "r_int32: 3",
        message.ShortDebugString());
    // Nothing written before a failure is undone.
    EXPECT_FALSE(Read(R"({"r_uint32": [6], "f_message": {"id": "x"}, "f_int64": 5})", &message,
                      OptionsOf(kStringInt32))
                     .is_ok);
    EXPECT_EQ(5, message.f_int64());
    EXPECT_EQ(0, message.r_uint32_size());
}

TEST(JsonToPbTest, MembersAreMatchedByDeclaredNameAtFullLength) {
    ExpectCases({
        {R"({"fInt32": 1, "F_INT32": 2, "f_int32": 3, "f_int32": 4, "other": 5})", kNone, true, "",
         "f_int32: 3"},
        {R"({"a-b": 5, "a_Z045_b": 6})", kNone, true, "", "a_Z045_b: 5"},
        {R"({"x\u0000y": 7})", kNone, true, "", "x_Z000_y: 7"},
        {R"({"x": 7})", kNone, true, "", ""},
        {R"({"e_string": "x", "e_int32": 8})", kNone, true, "",
         "[protobuf_json_test.e_int32]: 8 [protobuf_json_test.e_string]: \"x\""},
        {R"({"o_int32": 1, "o_string": "s"})", kNone, true, "", "o_string: \"s\""},
        {R"({"fgroup": {"g_int32": 3}})", kNone, true, "", "FGroup { g_int32: 3 }"},
    });
    // Known extensions come before the declared fields.
    AllKinds message;
    EXPECT_EQ(
        "Invalid value `true' for optional field `protobuf_json_test.e_int32' which SHOULD "
        "be INT32, " +
            Invalid("true", "f_int32", "INT32"),
        Read(R"({"f_int32": true, "e_int32": true})", &message).error);
}

TEST(JsonToPbTest, RequiredFieldsMustHaveMembers) {
    WithRequired message;
    EXPECT_EQ("Missing required field: protobuf_json_test.WithRequired.id",
              Read("{}", &message).error);
    message.Clear();
    EXPECT_TRUE(Read(R"({"name": "n"})", &message, OptionsOf(kNoRequiredCheck)).is_ok);
    EXPECT_EQ("name: \"n\"", message.ShortDebugString());
    // A null member is absent; the switch covers only missing members.
    EXPECT_EQ("Missing required field: protobuf_json_test.WithRequired.second",
              Read(R"({"id": 1, "second": null})", &message, OptionsOf(kNoRequiredCheck)).error);
    AllKinds all;
    EXPECT_EQ("Missing required field: protobuf_json_test.WithRequired.id",
              Read(R"({"f_int32": 1, "f_required": {"second": 2, "name": "n"}})", &all).error);
    EXPECT_EQ("f_int32: 1 f_required { }", all.ShortDebugString());
}

TEST(JsonToPbTest, IntegerFieldsTakeIntegersOfTheirRange) {
    ExpectCases({
        {R"({"f_int32": -5, "f_sint32": -6, "f_sfixed32": -7})", kNone, true, "",
         "f_int32: -5 f_sint32: -6 f_sfixed32: -7"},
        {R"({"f_int32": 1.0})", kNone, true, Invalid("1.000000", "f_int32", "INT32"), ""},
        {R"({"f_int32": 2147483648})", kNone, true, Invalid("2147483648", "f_int32", "INT32"), ""},
        {R"({"f_uint32": 2147483648, "f_int64": 2147483648, "f_uint64": 2147483648})", kNone, true,
         "", "f_int64: 2147483648 f_uint32: 2147483648 f_uint64: 2147483648"},
        {R"({"f_uint32": -1})", kNone, true, Invalid("-1", "f_uint32", "UINT32"), ""},
        {R"({"f_uint64": -1})", kNone, true, Invalid("-1", "f_uint64", "UINT64"), ""},
        {R"({"f_int64": -2147483649})", kNone, true, "", "f_int64: -2147483649"},
        {R"({"f_int32": -2147483649})", kNone, true, Invalid("-2147483649", "f_int32", "INT32"),
         ""},
        {R"({"f_int64": 9223372036854775808})", kNone, true,
         Invalid("9223372036854775808", "f_int64", "INT64"), ""},
        {R"({"f_uint64": 18446744073709551615, "f_fixed64": 1})", kNone, true, "",
         "f_uint64: 18446744073709551615 f_fixed64: 1"},
        {R"({"f_int32": "42"})", kNone, true, Invalid("\"42\"", "f_int32", "INT32"), ""},
        {R"({"f_int32": "42", "f_uint32": "43"})", kStringInt32, true, "",
         "f_int32: 42 f_uint32: 43"},
        {R"({"f_int64": "42"})", kStringInt32, true, Invalid("\"42\"", "f_int64", "INT64"), ""},
        {R"({"f_int64": "-42", "f_uint64": "18446744073709551615"})", kStringInt64, true, "",
         "f_int64: -42 f_uint64: 18446744073709551615"},
        // A string the switch cannot read fails even an optional field.
        {R"({"f_int32": " 42"})", kStringInt32, false, Invalid("\" 42\"", "f_int32", "INT32"), ""},
        {R"({"f_int32": "4.0"})", kStringInt32, false, Invalid("\"4.0\"", "f_int32", "INT32"), ""},
        {R"({"f_int32": ""})", kStringInt32, false, Invalid("\"\"", "f_int32", "INT32"), ""},
        {R"({"f_uint64": "-1"})", kStringInt64, false, Invalid("\"-1\"", "f_uint64", "UINT64"), ""},
        {R"({"f_int64": "9223372036854775808"})", kStringInt64, false,
         Invalid("\"9223372036854775808\"", "f_int64", "INT64"), ""},
        {"{\"f_int32\": \"42\\u0000\"}", kStringInt32, false,
         Invalid(std::string("\"42\0\"", 5), "f_int32", "INT32"), ""},
    });
}

TEST(JsonToPbTest, FloatingFieldsTakeNumbersAndTheirSpecialTexts) {
    ExpectCases({
        {R"({"f_double": 1, "f_float": 0.5})", kNone, true, "", "f_double: 1 f_float: 0.5"},
        {R"({"f_double": "NaN", "f_float": "nan"})", kNone, true, "", "f_double: nan f_float: nan"},
        {R"({"f_double": "Infinity", "f_float": "-INFINITY"})", kNone, true, "",
         "f_double: inf f_float: -inf"},
        {R"({"f_double": "Inf"})", kNone, true, Invalid("\"Inf\"", "f_double", "double"), ""},
        {R"({"f_float": "+Infinity"})", kNone, true, Invalid("\"+Infinity\"", "f_float", "float"),
         ""},
        {R"({"f_double": "1.5"})", kNone, true, Invalid("\"1.5\"", "f_double", "double"), ""},
        {R"({"f_double": "1.5", "f_float": "-2e3"})", kStringDouble, true, "",
         "f_double: 1.5 f_float: -2000"},
        {R"({"f_double": "1.5x"})", kStringDouble, false, Invalid("\"1.5x\"", "f_double", "double"),
         ""},
        {R"({"f_double": "1e999"})", kStringDouble, false,
         Invalid("\"1e999\"", "f_double", "double"), ""},
        {R"({"f_double": true})", kNone, true, Invalid("true", "f_double", "double"), ""},
        // Numbers are read correctly rounded, subnormals and huge zeros included.
        {R"({"r_double": [0e300, -0.0e-999, 5e-324, 2.2250738585072011e-308]})", kNone, true, "",
         "r_double: 0 r_double: -0 r_double: 4.94065645841247e-324 "
         "r_double: 2.2250738585072009e-308"},
        {R"({"r_double": [0.30000000000000004, 1.7976931348623157e308, 18446744073709551616]})",
         kNone, true, "",
         "r_double: 0.30000000000000004 r_double: 1.7976931348623157e+308 "
         "r_double: 1.8446744073709552e+19"},
        {R"({"f_double": 1.8e308})", kNone, false, "Invalid json format", ""},
        // A float field refuses what would round beyond the float range.
        {R"({"f_float": 1e300})", kNone, true,
         "~' for optional field "
         "`protobuf_json_test.AllKinds.f_float' which "
         "SHOULD be float",
         ""},
        {R"({"f_float": 3.4028236e38})", kNone, true, "~SHOULD be float", ""},
        {R"({"f_float": 3.4028235e38, "r_float": [-3.4028235e38, 1e-50]})", kNone, true, "",
         "f_float: 3.40282347e+38 r_float: -3.40282347e+38 r_float: 0"},
        {R"({"f_float": "1e300"})", kStringDouble, false, Invalid("\"1e300\"", "f_float", "float"),
         ""},
        {R"({"r_float": [1, 1e300]})", kNone, false, "~which SHOULD be float", "r_float: 1"},
    });
}

TEST(JsonToPbTest, ReadingANumberStringKeepsErrno) {
    AllKinds message;
    errno = EINTR;
    EXPECT_FALSE(Read(R"({"f_double": "1e999"})", &message, OptionsOf(kStringDouble)).is_ok);
    EXPECT_EQ(EINTR, errno);
    EXPECT_TRUE(Read(R"({"f_double": "1e-5"})", &message, OptionsOf(kStringDouble)).is_ok);
    EXPECT_EQ(EINTR, errno);
}

TEST(JsonToPbTest, BoolEnumStringAndBytesFields) {
    ExpectCases({
        {R"({"f_bool": true, "r_bool": [false]})", kNone, true, "", "f_bool: true r_bool: false"},
        {R"({"f_bool": "true"})", kNone, true, Invalid("\"true\"", "f_bool", "BOOL"), ""},
        {R"({"f_bool": 1})", kNone, true, Invalid("1", "f_bool", "BOOL"), ""},
        {R"({"f_enum": 1, "r_enum": ["BLUE", 0]})", kNone, true, "",
         "f_enum: GREEN r_enum: BLUE r_enum: RED"},
        {R"({"f_enum": 7})", kNone, true, Invalid("7", "f_enum", "enum"), ""},
        {R"({"f_enum": "blue"})", kNone, true, Invalid("\"blue\"", "f_enum", "enum"), ""},
        {"{\"f_enum\": \"BLUE\\u0000\"}", kNone, true,
         Invalid(std::string("\"BLUE\0\"", 7), "f_enum", "enum"), ""},
        {R"({"r_enum": [1, 9]})", kNone, false, Invalid("9", "r_enum", "enum", false),
         "r_enum: GREEN"},
        {R"({"f_bytes": "aGk=", "f_string": "aGk="})", kNone, true, "",
         "f_string: \"aGk=\" f_bytes: \"aGk=\""},
        {R"({"f_bytes": "aGk=", "f_string": "aGk=", "r_bytes": ["", "AP8="]})", kBase64, true, "",
         "f_string: \"aGk=\" f_bytes: \"hi\" r_bytes: \"\" r_bytes: \"\\000\\377\""},
        {R"({"f_bytes": "aGk"})", kBase64, false, "Fail to decode base64 string=aGk", ""},
        {R"({"f_bytes": ["aGk="], "r_bytes": [["AA=="]]})", kBase64Array, true, "",
         "f_bytes: \"hi\" r_bytes: \"\\000\""},
        {R"({"f_bytes": []})", kBase64Array, false,
         "Size-one string array escape just available for pb bytes", ""},
        {R"({"f_bytes": ["aGk=", "aGk="]})", kBase64Array, false,
         "Size-one string array escape just available for pb bytes", ""},
        {R"({"f_bytes": [1]})", kBase64Array, false,
         "Size-one string array escape just available for pb bytes", ""},
        {R"({"f_string": ["aGk="]})", kBase64Array, false,
         "Size-one string array escape just available for pb bytes", ""},
        {R"({"f_bytes": ["aGk"]})", kBase64Array, false, "Fail to decode base64 string=aGk", ""},
        {R"({"f_bytes": ["aGk="]})", kNone, true, Invalid("array", "f_bytes", "string"), ""},
        {"{\"f_string\": \"a\\u0000b\"}", kNone, true, "", "f_string: \"a\\000b\""},
        {R"({"f_string": {}})", kNone, true, Invalid("object", "f_string", "string"), ""},
    });
}

TEST(JsonToPbTest, RepeatedAndMessageFields) {
    ExpectCases({
        {R"({"r_int32": [1, "x", 3]})", kNone, false, Invalid("\"x\"", "r_int32", "INT32", false),
         "r_int32: 1"},
        {R"({"r_int32": [], "r_message": null, "f_message": null, "f_int32": null})", kNone, true,
         "", ""},
        {R"({"r_int32": {}})", kNone, false,
         "Invalid value for repeated field: protobuf_json_test.AllKinds.r_int32", ""},
        {R"({"r_string": "s"})", kNone, false,
         "Invalid value for repeated field: protobuf_json_test.AllKinds.r_string", ""},
        {R"({"r_int64": [1.5]})", kNone, false, Invalid("1.500000", "r_int64", "INT64", false), ""},
        {R"({"f_message": {"id": 3}, "r_message": [{"name": "a"}, {}]})", kNone, true, "",
         "f_message { id: 3 } r_message { name: \"a\" } r_message { }"},
        {R"({"f_message": "s"})", kNone, false, "`json_value' is not a json object. Sub",
         "f_message { }"},
        {R"({"r_message": [{}, 5]})", kNone, false, Invalid("5", "r_message", "message", false),
         "r_message { }"},
        {R"({"r_message": [{}, 5]})", kWellKnown, false, "`json_value' is not a json object. Sub",
         "r_message { } r_message { }"},
        {R"({"f_self": {"f_self": {"f_int32": 1}}})", kNone, true, "",
         "f_self { f_self { f_int32: 1 } }"},
    });
}

TEST(JsonToPbTest, MapFieldsTakeOneEntryPerMember) {
    ExpectCases({
        {R"({"m_entries": {"a": "1", "b": "2"}})", kNone, true, "",
         R"(m_entries { key: "a" value: "1" } m_entries { key: "b" value: "2" })"},
        {R"({"m_entries": {"a": "1", "a": "2", "": "3", "a_Z045_b": "4"}})", kNone, true, "",
         R"(m_entries { key: "a" value: "1" } m_entries { key: "a" value: "2" } )"
         R"(m_entries { key: "" value: "3" } m_entries { key: "a_Z045_b" value: "4" })"},
        {"{\"m_entries\": {\"a\\u0000b\": \"x\"}}", kNone, true, "",
         R"(m_entries { key: "a\000b" value: "x" })"},
        {R"({"m_entries": {"a": null, "b": 5, "c": "3"}})", kNone, true,
         "Invalid value `5' for optional field `zelno.protobuf.MapEntry.value' which SHOULD be "
         "string",
         R"(m_entries { key: "a" } m_entries { key: "b" } m_entries { key: "c" value: "3" })"},
        {R"({"m_string_int32": {"a": 1, "b": "x"}})", kNone, true,
         "~`protobuf_json_test.AllKinds.MStringInt32Entry.value' which SHOULD be INT32",
         R"(m_string_int32 { key: "a" value: 1 } m_string_int32 { key: "b" value: 0 })"},
        {R"({"m_string_int32": {"a": 1, "b": "x"}})", kStringInt32, false, "~SHOULD be INT32",
         R"(m_string_int32 { key: "a" value: 1 } m_string_int32 { key: "b" value: 0 })"},
        {R"({"m_string_sub": {"a": {}, "b": 5, "c": {}}})", kNone, false,
         "`json_value' is not a json object. Sub",
         R"(m_string_sub { key: "a" value { } } m_string_sub { key: "b" value { } })"},
        {R"({"m_int32_string": {"1": "x"}})", kNone, false,
         "Invalid value for repeated field: protobuf_json_test.AllKinds.m_int32_string", ""},
        {R"({"m_int32_string": [{"key": 1, "value": "x"}], "m_entries": [{"key": "k"}]})", kNone,
         true, "", R"(m_int32_string { key: 1 value: "x" } m_entries { key: "k" })"},
        {R"({"m_entries": [], "m_string_int32": {}, "m_string_sub": null})", kNone, true, "", ""},
        {R"({"m_entries": "s"})", kNone, false,
         "Invalid value for repeated field: protobuf_json_test.AllKinds.m_entries", ""},
        {R"({"m_string_timestamp": {"t": "1970-01-01T00:00:01Z"}})", kWellKnown, true, "",
         R"(m_string_timestamp { key: "t" value { seconds: 1 nanos: 0 } })"},
        {R"({"m_string_timestamp": {"t": "1970-01-01T00:00:01Z"}})", kNone, false,
         "`json_value' is not a json object. Timestamp",
         R"(m_string_timestamp { key: "t" value { } })"},
        {R"({"m_string_sub": {"a": {"id": 1}}, "f_int32": 2})", kNone, true, "",
         R"(f_int32: 2 m_string_sub { key: "a" value { id: 1 } })"},
    });
    WithRequiredMap required;
    EXPECT_EQ("Missing required field: protobuf_json_test.RequiredValueEntry.value",
              Read(R"({"entries": {"a": null}})", &required).error);
    EXPECT_EQ(R"(entries { key: "a" })", required.ShortDebugString());
}

}  // namespace
}  // namespace protobuf_json_test
