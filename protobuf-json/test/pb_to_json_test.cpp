// Writing messages as JSON: the entry points, the output streams and the message walk.

#include <stdlib.h>

#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "protobuf-json/src/detail/string_output_stream.h"
#include "protobuf-json/src/pb_to_json.h"
#include "protobuf-json/test/json_test.pb.h"
#include "protobuf-json/test/json_test3.pb.h"
#include "protobuf-json/test/json_test_util.h"

namespace protobuf_json_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

bool IsWellFormed(const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    return !document.HasParseError();
}

// The defaults, except that AllKinds' empty map fields are left out.
Pb2JsonOptions Plain() {
    Pb2JsonOptions options;
    options.jsonify_empty_map = false;
    return options;
}

std::string Compact(const google::protobuf::Message& message,
                    const Pb2JsonOptions& options = Plain()) {
    const WriteResult result = Write(message, options);
    EXPECT_TRUE(result.is_ok) << result.error;
    return result.json;
}

TEST(PbToJsonTest, CompactAndPrettyForms) {
    SingleSingular message;
    EXPECT_EQ("{}", Compact(message));
    message.set_id(1);
    EXPECT_EQ(R"({"id":1})", Compact(message));
    Pb2JsonOptions pretty = Plain();
    pretty.pretty_json = true;
    EXPECT_EQ("{\n    \"id\": 1\n}", Compact(message, pretty));
    EXPECT_EQ("{}", Compact(SingleSingular(), pretty));
    AllKinds all;
    all.mutable_f_message()->set_id(2);
    all.add_r_int32(3);
    all.add_r_int32(4);
    EXPECT_EQ(
        "{\n    \"f_message\": {\n        \"id\": 2\n    },\n    \"r_int32\": [\n        3,\n"
        "        4\n    ]\n}",
        Compact(all, pretty));
}

TEST(PbToJsonTest, AppendsToTheStringAndKeepsErrorOnSuccess) {
    SingleSingular message;
    message.set_id(5);
    std::string json = "xyz";
    std::string error = "kept";
    EXPECT_TRUE(ProtoMessageToJson(message, &json, &error));
    EXPECT_EQ(R"(xyz{"id":5})", json);
    EXPECT_EQ("kept", error);
}

TEST(PbToJsonTest, WritesStraightIntoIOBufBlocks) {
    SingleRepeated message;
    for (int i = 0; i < 5000; ++i) {
        message.add_ids(i);
    }
    base::IOBuf buffer;
    {
        base::IOBufAsZeroCopyOutputStream stream(&buffer);
        EXPECT_TRUE(ProtoMessageToJson(message, &stream, nullptr));
        // Only the written bytes count: the tail of the last block was handed back.
        EXPECT_EQ(static_cast<int64_t>(Compact(message).size()), stream.ByteCount());
    }
    EXPECT_EQ(Compact(message), buffer.to_string());
    EXPECT_TRUE(ProtoMessageToJson(
        message, static_cast<google::protobuf::io::ZeroCopyOutputStream*>(nullptr), nullptr));
}

TEST(PbToJsonTest, RefusedBufferFailsTheCall) {
    SingleSingular message;
    message.set_id(123456789);
    RefusingOutputStream stream(4, {2});
    std::string error;
    EXPECT_FALSE(ProtoMessageToJson(message, &stream, &error));
    EXPECT_EQ("Fail to write json: the output stream is full", error);
    RefusingOutputStream first(4, {0});
    EXPECT_FALSE(ProtoMessageToJson(message, &first, &error));
    // Streams may hand out empty buffers before a real one.
    class EmptyFirst : public RefusingOutputStream {
    public:
        EmptyFirst() : RefusingOutputStream(8, {}) {}
        bool Next(void** data, int* size) override {
            if (_empty_left-- > 0) {
                *data = nullptr;
                *size = 0;
                return true;
            }
            return RefusingOutputStream::Next(data, size);
        }

    private:
        int _empty_left = 3;
    } empty_first;
    EXPECT_TRUE(ProtoMessageToJson(message, &empty_first, &error));
    EXPECT_EQ(Compact(message), empty_first.text());
}

TEST(PbToJsonTest, StringOutputIsCapped) {
    std::string text = "ab";
    {
        protobuf_json::CappedStringOutputStream stream(&text, 10);
        void* data = nullptr;
        int size = 0;
        ASSERT_TRUE(stream.Next(&data, &size));
        EXPECT_EQ(8, size);
        stream.BackUp(3);
        EXPECT_EQ(5, stream.ByteCount());
        ASSERT_TRUE(stream.Next(&data, &size));
        EXPECT_EQ(3, size);
        EXPECT_FALSE(stream.Next(&data, &size));
    }
    EXPECT_EQ(10u, text.size());
}

// RapidJSON counts string lengths in 32 bits: a longer value would be cut without notice.
TEST(PbToJsonTest, StringOverOneGibFailsTheCall) {
    const char* stress = getenv("TOVRA_STRESS");
    if (stress == nullptr || std::string(stress) != "1") {
        GTEST_SKIP() << "needs 1 GiB of memory; runs with TOVRA_STRESS=1";
    }
    AllKinds message;
    message.mutable_f_bytes()->resize((size_t(1) << 30) + 1, 'x');
    const WriteResult result = Write(message);
    EXPECT_FALSE(result.is_ok);
    EXPECT_EQ("json string too long: 1073741825 bytes", result.error);
    EXPECT_EQ("{\"f_bytes\":null}", result.json);
}

TEST(PbToJsonTest, FieldsInOrderExtensionsDeclaredThenMaps) {
    AllKinds message;
    (*message.mutable_m_string_int32())["k"] = 1;
    message.set_f_uint32(2);
    message.set_f_int32(1);
    message.SetExtension(e_int32, 3);
    message.set_a_z045_b(4);
    message.set_x_z000_y(5);
    message.add_m_entries()->set_key("a_Z045_b");
    EXPECT_EQ(
        "{\"e_int32\":3,\"f_int32\":1,\"f_uint32\":2,\"a-b\":4,\"x\\u0000y\":5,"
        "\"m_string_int32\":{\"k\":1},\"m_entries\":{\"a_Z045_b\":\"\"}}",
        Compact(message));
    Pb2JsonOptions no_extensions = Plain();
    no_extensions.enable_protobuf_extensions = false;
    EXPECT_THAT(Compact(message, no_extensions), StartsWith("{\"f_int32\":1,"));
}

TEST(PbToJsonTest, ValuesOfEveryKind) {
    AllKinds message;
    message.set_f_int64(std::numeric_limits<int64_t>::max());
    message.set_f_uint64(std::numeric_limits<uint64_t>::max());
    message.set_f_sint32(-1);
    message.set_f_double(1);
    message.set_f_float(0.1f);
    message.set_f_bool(false);
    message.set_f_string("q\"\\\n\x01\x7f/");
    message.set_f_enum(BLUE);
    message.add_r_double(1e21);
    message.add_r_double(1.5e-7);
    message.add_r_double(-0.0);
    message.add_r_double(std::numeric_limits<double>::quiet_NaN());
    message.add_r_float(std::numeric_limits<float>::infinity());
    message.add_r_float(-std::numeric_limits<float>::infinity());
    EXPECT_EQ(
        "{\"f_int64\":9223372036854775807,\"f_uint64\":18446744073709551615,"
        "\"f_sint32\":-1,\"f_double\":1.0,\"f_float\":0.10000000149011612,\"f_bool\":false,"
        "\"f_string\":\"q\\\"\\\\\\n\\u0001\x7f/\",\"f_enum\":\"BLUE\","
        "\"r_double\":[1e21,1.5e-7,-0.0,\"NaN\"],\"r_float\":[\"Infinity\",\"-Infinity\"]}",
        Compact(message));
    Pb2JsonOptions by_number = Plain();
    by_number.enum_option = OUTPUT_ENUM_BY_NUMBER;
    AllKinds enums;
    enums.set_f_enum(BLUE);
    enums.add_r_enum(GREEN);
    EXPECT_EQ(R"({"f_enum":2,"r_enum":[1]})", Compact(enums, by_number));
}

TEST(PbToJsonTest, BytesRawOrAsBase64) {
    AllKinds message;
    message.set_f_bytes(std::string("\x00\xff", 2));
    message.add_r_bytes("hi");
    EXPECT_EQ("{\"f_bytes\":\"\\u0000\xff\",\"r_bytes\":[\"hi\"]}", Compact(message));
    Pb2JsonOptions base64 = Plain();
    base64.bytes_to_base64 = true;
    EXPECT_EQ(R"({"f_bytes":"AP8=","r_bytes":["aGk="]})", Compact(message, base64));
    Pb2JsonOptions base64_array = Plain();
    base64_array.bytes_to_base64_array = true;
    EXPECT_EQ(R"({"f_bytes":["AP8="],"r_bytes":[["aGk="]]})", Compact(message, base64_array));
    // Only bytes fields follow the base64 options.
    AllKinds strings;
    strings.set_f_string(std::string("\x00\xff", 2));
    EXPECT_EQ("{\"f_string\":\"\\u0000\xff\"}", Compact(strings, base64));
}

TEST(PbToJsonTest, EmptyRepeatedAndMapFields) {
    AllKinds message;
    EXPECT_EQ(R"({"m_string_int32":{},"m_string_sub":{},"m_entries":{},"m_string_timestamp":{}})",
              Compact(message, Pb2JsonOptions()));
    Pb2JsonOptions options = Plain();
    EXPECT_EQ("{}", Compact(message, options));
    options.jsonify_empty_array = true;
    EXPECT_THAT(Compact(message, options), StartsWith(R"({"r_int32":[],"r_int64":[],)"));
    options.jsonify_empty_array = false;
    options.enable_protobuf_map = false;
    (*message.mutable_m_string_sub())["k"];
    (*message.mutable_m_string_int32())["z"] = 0;
    EXPECT_EQ(
        R"({"m_string_int32":[{"key":"z","value":0}],"m_string_sub":[{"key":"k","value":{}}]})",
        Compact(message, options));
    EXPECT_EQ(R"({"m_string_int32":{"z":0},"m_string_sub":{"k":{}}})", Compact(message));
}

TEST(PbToJsonTest, Proto3DefaultsAreLeftOut) {
    Plain3 message;
    message.set_ratio(0);
    EXPECT_EQ("{}", Compact(message));
    message.set_name("n");
    EXPECT_EQ(R"({"name":"n"})", Compact(message));
}

TEST(PbToJsonTest, SingleRepeatedAtTheRootAsABareArray) {
    Pb2JsonOptions options;
    options.single_repeated_to_array = true;
    SingleRepeated single;
    EXPECT_EQ("[]", Compact(single, options));
    single.add_ids(1);
    single.add_ids(2);
    EXPECT_EQ("[1,2]", Compact(single, options));
    EXPECT_EQ(R"({"ids":[1,2]})", Compact(single));
    TwoFields two;
    two.add_ids(1);
    EXPECT_EQ(R"({"ids":[1]})", Compact(two, options));
}

TEST(PbToJsonTest, MissingRequiredFieldFailsAndLeavesWellFormedText) {
    AllKinds message;
    message.set_f_int32(1);
    message.mutable_f_self()->mutable_f_self()->mutable_f_required()->set_id(1);
    const WriteResult result = Write(message, Plain());
    EXPECT_FALSE(result.is_ok);
    EXPECT_EQ("Missing required field: protobuf_json_test.WithRequired.second", result.error);
    EXPECT_EQ(R"({"f_int32":1,"f_self":{"f_self":{"f_required":{"id":1}}}})", result.json);
    Pb2JsonOptions options = Plain();
    options.disable_check_required_field = true;
    EXPECT_EQ(R"({"f_int32":1,"f_self":{"f_self":{"f_required":{"id":1}}}})",
              Compact(message, options));
    // Inside a repeated field and a map, every level opened is closed again.
    AllKinds repeated;
    repeated.add_r_message();
    repeated.add_r_message()->set_id(2);
    repeated.mutable_f_self()->add_r_w_duration()->set_seconds(1);
    repeated.mutable_f_self()->add_r_w_duration()->set_seconds(-1);
    repeated.mutable_f_self()->mutable_r_w_duration(1)->set_nanos(1);
    Pb2JsonOptions well_known = Plain();
    well_known.enable_zelno_protobuf_types = true;
    const WriteResult nested = Write(repeated, well_known);
    EXPECT_FALSE(nested.is_ok);
    EXPECT_EQ("DurationToString fail, seconds:-1 nanos:1", nested.error);
    EXPECT_TRUE(IsWellFormed(nested.json)) << nested.json;
    EXPECT_EQ(R"({"r_message":[{},{"id":2}],"f_self":{"r_w_duration":["1s"]}})", nested.json);
}

// A chain of levels messages, the last holding a leaf.
void DeepChain(Deep* deep, int levels) {
    Deep* level = deep;
    for (int i = 1; i < levels; ++i) {
        level = level->mutable_next();
    }
    level->set_leaf(1);
}

TEST(PbToJsonTest, NestingIsBoundedAtOneHundredLevels) {
    Deep deep;
    DeepChain(&deep, 100);
    const WriteResult fits = Write(deep);
    ASSERT_TRUE(fits.is_ok) << fits.error;
    Deep back;
    EXPECT_TRUE(Read(fits.json, &back).is_ok);
    EXPECT_EQ(deep.SerializeAsString(), back.SerializeAsString());

    Deep deeper;
    DeepChain(&deeper, 101);
    const WriteResult too_deep = Write(deeper);
    EXPECT_FALSE(too_deep.is_ok);
    EXPECT_EQ("json too deep", too_deep.error);
    EXPECT_TRUE(IsWellFormed(too_deep.json));
}

}  // namespace
}  // namespace protobuf_json_test
