// The protocol registry: registration checks, lookups by number and by name, and the helpers the
// protocols share. Test protocols use numbers no built-in protocol takes.

#include "zelno-rpc/protocol.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "proto/zelno/rpc/policy/streaming_rpc_meta.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/serialized_request.h"

namespace zelno {
namespace rpc {
namespace {

ParseResult ParseNothing(base::IOBuf*, Socket*, bool, const void*) {
    return MakeParseError(PARSE_ERROR_TRY_OTHERS);
}
void PackNothing(base::IOBuf*, SocketMessage**, uint64_t, const google::protobuf::MethodDescriptor*,
                 Controller*, const base::IOBuf&, const Authenticator*) {}
void ProcessNothing(InputMessageBase*) {}
bool AllMethodsAreRaw(const google::protobuf::MethodDescriptor*) { return true; }

Protocol ClientProtocol(const char* name) {
    Protocol protocol = {};
    protocol.parse = ParseNothing;
    protocol.serialize_request = SerializeRequestDefault;
    protocol.pack_request = PackNothing;
    protocol.process_response = ProcessNothing;
    protocol.supported_connection_type = CONNECTION_TYPE_ALL;
    protocol.name = name;
    return protocol;
}

class ProtocolTest : public ::testing::Test {
protected:
    // Built-in protocols are in place first, so that the test numbers never collide with them.
    void SetUp() override { GlobalInitializeOrDie(); }
};

TEST_F(ProtocolTest, RegistrationChecksRangeSidesAndDuplicates) {
    base::LogCapture log;
    EXPECT_EQ(-1, RegisterProtocol(static_cast<ProtocolType>(128), ClientProtocol("p128")));
    EXPECT_TRUE(log.contains("ProtocolType=128 is out of range"));
    EXPECT_EQ(0, RegisterProtocol(static_cast<ProtocolType>(127), ClientProtocol("p127")));

    Protocol half = {};
    half.parse = ParseNothing;
    half.process_response = ProcessNothing;
    half.name = "half";
    EXPECT_EQ(-1, RegisterProtocol(static_cast<ProtocolType>(126), half));
    EXPECT_TRUE(log.contains("ProtocolType=126 neither supports client nor server"));

    Protocol server_only = {};
    server_only.parse = ParseNothing;
    server_only.process_request = ProcessNothing;
    server_only.name = "server_only";
    EXPECT_EQ(0, RegisterProtocol(static_cast<ProtocolType>(126), server_only));
    EXPECT_TRUE(FindProtocol(static_cast<ProtocolType>(126))->support_server());
    EXPECT_FALSE(FindProtocol(static_cast<ProtocolType>(126))->support_client());

    EXPECT_EQ(-1, RegisterProtocol(static_cast<ProtocolType>(127), ClientProtocol("again")));
    EXPECT_TRUE(log.contains("ProtocolType=127 was registered"));
    EXPECT_STREQ("p127", FindProtocol(static_cast<ProtocolType>(127))->name);
}

TEST_F(ProtocolTest, LookupsByNumber) {
    const ProtocolType type = PROTOCOL_RESERVED_21;
    const Protocol protocol = ClientProtocol("test_http");
    ProtocolProperty property;
    property.is_raw_method = AllMethodsAreRaw;
    ASSERT_EQ(0, RegisterProtocol(type, protocol, &property));
    ASSERT_EQ(0, RegisterProtocol(PROTOCOL_RESERVED_23, ClientProtocol("plain")));

    EXPECT_STREQ("test_http", FindProtocol(type)->name);
    EXPECT_EQ(nullptr, FindProtocol(PROTOCOL_RESERVED_26));
    const google::protobuf::MethodDescriptor* method = nullptr;
    EXPECT_TRUE(IsRawMethodOfProtocol(type, method));
    EXPECT_FALSE(IsRawMethodOfProtocol(PROTOCOL_RESERVED_23, method));
    EXPECT_EQ(ProtocolProperty::no_raw_method,
              FindProtocolProperty(PROTOCOL_RESERVED_23)->is_raw_method);
    EXPECT_EQ(nullptr, FindProtocolProperty(PROTOCOL_RESERVED_23)->get_route_context_factory);

    std::vector<std::pair<ProtocolType, Protocol>> listed;
    ListProtocols(&listed);
    ASSERT_GE(listed.size(), 2u);
    for (size_t i = 1; i < listed.size(); ++i) {
        EXPECT_LT(listed[i - 1].first, listed[i].first);
    }
    std::vector<Protocol> records;
    ListProtocols(&records);
    EXPECT_EQ(listed.size(), records.size());

    base::LogCapture log;
    EXPECT_EQ(nullptr, FindProtocol(static_cast<ProtocolType>(200)));
    EXPECT_TRUE(log.contains("ProtocolType=200 is out of range"));
}

TEST_F(ProtocolTest, LookupsByName) {
    ASSERT_EQ(0, RegisterProtocol(PROTOCOL_RESERVED_20, ClientProtocol("test_named")));
    EXPECT_EQ(PROTOCOL_RESERVED_20, StringToProtocolType("TEST_NAMED", true));
    {
        base::LogCapture log;
        EXPECT_EQ(PROTOCOL_UNKNOWN, StringToProtocolType("test_name", false));
        EXPECT_EQ("", log.text());
    }
    {
        base::LogCapture log;
        EXPECT_EQ(PROTOCOL_UNKNOWN, StringToProtocolType("nope", true));
        EXPECT_TRUE(log.contains("Unknown protocol `nope', supported protocols:"));
        EXPECT_TRUE(log.contains(" test_named"));
    }
    EXPECT_STREQ("test_named", ProtocolTypeToString(PROTOCOL_RESERVED_20));
    EXPECT_STREQ("unknown", ProtocolTypeToString(PROTOCOL_ZHEAD_CLIENT));
    base::LogCapture log;
    EXPECT_STREQ("unknown", ProtocolTypeToString(static_cast<ProtocolType>(200)));
    EXPECT_TRUE(log.contains("ProtocolType=200 is out of range"));
}

TEST_F(ProtocolTest, OnlyFourProtocolsPackIntoTheNativeFraming) {
    for (int type = -1; type < 130; ++type) {
        const bool expected = type == 3 || type == 9 || type == 10 || type == 25;
        EXPECT_EQ(expected, support_pack_to_rero(static_cast<ProtocolType>(type))) << type;
    }
}

TEST_F(ProtocolTest, DefaultSerializerChecksTheRequest) {
    {
        Controller cntl;
        base::IOBuf body;
        SerializeRequestDefault(&body, &cntl, nullptr);
        EXPECT_EQ(EREQUEST, cntl.ErrorCode());
        EXPECT_EQ("[E1003]`request' is NULL", cntl.ErrorText());
    }
    {
        Controller cntl;
        base::IOBuf body;
        SerializedRequest request;
        request.serialized_data().append("\xff\xff not a message");
        SerializeRequestDefault(&body, &cntl, &request);
        EXPECT_FALSE(cntl.Failed());
        EXPECT_EQ("\xff\xff not a message", body.to_string());
    }
    {
        Controller cntl;
        base::IOBuf body;
        StreamSettings incomplete;
        SerializeRequestDefault(&body, &cntl, &incomplete);
        EXPECT_EQ("[E1003]Missing required fields in request: stream_id", cntl.ErrorText());
    }
    {
        Controller cntl;
        cntl.set_request_compress_type(COMPRESS_TYPE_LZ4);
        base::IOBuf body;
        StreamSettings request;
        request.set_stream_id(1);
        SerializeRequestDefault(&body, &cntl, &request);
        EXPECT_EQ("[E1003]Fail to compress request, compress_tpye=4", cntl.ErrorText());
        EXPECT_TRUE(body.empty());
    }
    {
        Controller cntl;
        base::IOBuf body;
        StreamSettings request;
        request.set_stream_id(1);
        SerializeRequestDefault(&body, &cntl, &request);
        EXPECT_FALSE(cntl.Failed());
        EXPECT_EQ(request.SerializeAsString(), body.to_string());
    }
    {
        Controller cntl;
        cntl.set_raw_method_mode(true);
        base::IOBuf body;
        SerializeRequestDefaultButSkipRawMethod(&body, &cntl, nullptr);
        EXPECT_FALSE(cntl.Failed());
        EXPECT_TRUE(body.empty());
    }
}

TEST_F(ProtocolTest, ParsersRequireACompleteMessage) {
    StreamFrameMeta frame;
    Feedback feedback;
    EXPECT_TRUE(ParsePbFromArray(&feedback, "", 0));
    EXPECT_FALSE(ParsePbFromArray(&frame, "", 0));  // stream_id is required

    StreamSettings settings;
    settings.set_stream_id(5);
    settings.set_writable(true);
    const std::string bytes = settings.SerializeAsString();
    StreamSettings parsed;
    EXPECT_TRUE(ParsePbFromString(&parsed, bytes));
    EXPECT_EQ(5, parsed.stream_id());
    base::IOBuf buf;
    buf.append(bytes);
    StreamSettings from_buf;
    EXPECT_TRUE(ParsePbFromIOBuf(&from_buf, buf));
    EXPECT_TRUE(from_buf.writable());
    buf.append("\xff", 1);  // a truncated tag after the message
    EXPECT_FALSE(ParsePbFromIOBuf(&from_buf, buf));
}

TEST_F(ProtocolTest, ServerControllerDeleterLogsFailedCallsWhenAsked) {
    gflags::FlagSaver saver;
    FLAGS_log_error_text = true;
    base::LogCapture log;
    Controller* closed = new Controller;
    closed->CloseConnection("bye");
    LogErrorTextAndDelete()(closed);
    EXPECT_TRUE(log.contains("Close connection to 0.0.0.0:0: [E2005]bye"));

    Controller kept;
    kept.SetFailed(EINTERNAL, "oops");
    LogErrorTextAndDelete(false)(&kept);
    EXPECT_TRUE(log.contains("Error to 0.0.0.0:0: [E2001]oops"));
    LogErrorTextAndDelete()(nullptr);
}

TEST_F(ProtocolTest, OnlyLogErrorTextIsReloadable) {
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo("log_error_text", &info));
    EXPECT_TRUE(info.has_validator_fn);
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo("max_body_size", &info));
    EXPECT_FALSE(info.has_validator_fn);
    EXPECT_EQ("67108864", info.default_value);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
