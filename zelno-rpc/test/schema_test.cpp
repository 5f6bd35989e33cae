// The framework's own schemas: numbering, required fields, unknown enum values, the built-in
// services' layout and the generated services' default behaviour on the framework's controller;
// and what a request dump may keep of a credential.

#include <gtest/gtest.h>

#include "proto/zelno/rpc/builtin_service.pb.h"
#include "proto/zelno/rpc/get_favicon.pb.h"
#include "proto/zelno/rpc/get_js.pb.h"
#include "proto/zelno/rpc/options.pb.h"
#include "proto/zelno/rpc/policy/streaming_rpc_meta.pb.h"
#include "proto/zelno/rpc/policy/zelno_rpc_meta.pb.h"
#include "proto/zelno/rpc/rpc_dump.pb.h"
#include "proto/zelno/rpc/span.pb.h"
#include "proto/zelno/rpc/trackme.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/rpc_dump_meta.h"

namespace zelno {
namespace rpc {
namespace {

using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// A varint field `number` with `value`, as protobuf writes it.
std::string VarintField(int number, uint64_t value) {
    std::string bytes(1, static_cast<char>(number << 3));
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        bytes.push_back(static_cast<char>(value != 0 ? byte | 0x80 : byte));
    } while (value != 0);
    return bytes;
}

TEST(SchemaTest, EnumerationsAcceptExactlyTheirDeclaredNumbers) {
    for (int value : {0, 1, 2, 4}) {
        EXPECT_TRUE(ConnectionType_IsValid(value)) << value;
    }
    for (int value : {3, 5, 6, 7, 8, -1}) {
        EXPECT_FALSE(ConnectionType_IsValid(value)) << value;
    }
    for (int value : {15, 20, 21, 23, 26, 28}) {
        EXPECT_TRUE(ProtocolType_IsValid(value)) << value;
    }
    EXPECT_FALSE(ProtocolType_IsValid(29));
    EXPECT_FALSE(ProtocolType_IsValid(-1));
    EXPECT_TRUE(CompressType_IsValid(COMPRESS_TYPE_LZ4));
    EXPECT_EQ(4, CompressType_MAX);
    EXPECT_EQ(28, ProtocolType_MAX);
    EXPECT_EQ(2, MeshState_MAX);
    EXPECT_EQ("PROTOCOL_HTTP", ProtocolType_Name(PROTOCOL_HTTP));
    EXPECT_EQ(6, PROTOCOL_HTTP);
    EXPECT_EQ(24, PROTOCOL_H2);
    EXPECT_TRUE(TrackMeSeverity_IsValid(2));
    EXPECT_FALSE(TrackMeSeverity_IsValid(3));
    EXPECT_TRUE(FrameType_IsValid(4));
    EXPECT_FALSE(FrameType_IsValid(5));
}

TEST(SchemaTest, UnknownEnumValuesAreKeptAndWrittenAgain) {
    ChannelAttribute attribute;
    ASSERT_TRUE(attribute.ParseFromString(VarintField(9, 3)));
    EXPECT_FALSE(attribute.has_mesh_state());
    EXPECT_EQ(MESH_STATE_OFF, attribute.mesh_state());
    EXPECT_EQ(VarintField(9, 3), attribute.SerializeAsString());

    RpcMeta meta;
    RpcRequestMeta* request = meta.mutable_request();
    request->set_service_name("s");
    request->set_method_name("m");
    std::string bytes;
    ASSERT_TRUE(meta.SerializeToString(&bytes));
    // Field 11 (protocol_type) with 29 appended inside the request meta.
    RpcRequestMeta with_bad_type;
    ASSERT_TRUE(with_bad_type.ParseFromString(request->SerializeAsString() + VarintField(11, 29)));
    EXPECT_FALSE(with_bad_type.has_protocol_type());
    EXPECT_NE(std::string::npos, with_bad_type.SerializeAsString().find(VarintField(11, 29)));

    RpcMeta compressed;
    ASSERT_TRUE(compressed.ParseFromString(VarintField(3, 9)));
    EXPECT_EQ(9, compressed.compress_type());

    StreamFrameMeta frame;
    ASSERT_TRUE(frame.ParseFromString(VarintField(1, 5) + VarintField(3, 7)));
    EXPECT_EQ(FRAME_TYPE_UNKNOWN, frame.frame_type());
}

TEST(SchemaTest, RequiredFieldsDecideInitialization) {
    PropagatedTags tags;
    tags.add_tags()->set_tag_key("k");
    EXPECT_FALSE(tags.IsInitialized());

    RpcMeta empty;
    EXPECT_TRUE(empty.ParseFromString(""));
    EXPECT_TRUE(empty.IsInitialized());

    RpcRequestMeta request;
    request.set_service_name("s");
    const std::string bytes = request.SerializePartialAsString();
    RpcRequestMeta parsed;
    EXPECT_FALSE(parsed.ParseFromString(bytes));
    EXPECT_TRUE(parsed.ParsePartialFromString(bytes));

    RpczSpan span;
    span.set_trace_id(1);
    span.set_span_id(2);
    span.set_parent_span_id(0);
    RpczSpan* client = span.add_client_spans();
    client->set_trace_id(1);
    client->set_span_id(3);
    EXPECT_FALSE(span.IsInitialized());
    BriefSpan brief;
    brief.set_trace_id(1);
    brief.set_span_id(2);
    EXPECT_TRUE(brief.IsInitialized());
    EXPECT_EQ(0, brief.latency_us());

    StreamSettings settings;
    settings.set_stream_id(1);
    EXPECT_FALSE(settings.need_feedback());
    EXPECT_FALSE(settings.writable());
}

TEST(SchemaTest, MethodOptionExtensionsHaveTheirDefaults) {
    google::protobuf::ServiceOptions service_options;
    EXPECT_EQ(10000, service_options.GetExtension(service_timeout));
    google::protobuf::MethodOptions method_options;
    EXPECT_EQ(0, method_options.GetExtension(method_timeout));
    EXPECT_EQ(TALK_TYPE_NORMAL, method_options.GetExtension(request_talk_type));
    EXPECT_EQ(COMPRESS_TYPE_NONE, method_options.GetExtension(response_compression));
}

TEST(SchemaTest, WireFormsOfBuiltinMessages) {
    BadMethodRequest bad_method;
    EXPECT_EQ("", bad_method.SerializePartialAsString());
    EXPECT_FALSE(bad_method.IsInitialized());
    bad_method.set_service_name("");
    EXPECT_EQ(std::string("\x0a\x00", 2), bad_method.SerializeAsString());

    BadServerResponseItem item;
    item.set_ns_url("abc");
    item.add_bad_server("1.2.3.4:5");
    item.add_bad_server("x");
    EXPECT_EQ(std::string("\x0a\x03" "abc" "\x12\x09" "1.2.3.4:5" "\x12\x01" "x"),
              item.SerializeAsString());

    BadServerResponse response;
    EXPECT_TRUE(response.IsInitialized());
    response.add_service();
    EXPECT_FALSE(response.IsInitialized());

    GetJsRequest js;
    EXPECT_TRUE(js.ParseFromString(VarintField(5, 1)));
    EXPECT_EQ(VarintField(5, 1), js.SerializeAsString());

    RpcDumpMeta dump;
    dump.set_timestamp_us(1);
    dump.set_protocol_type(PROTOCOL_ZELNO_STD);
    EXPECT_EQ(VarintField(5, 1) + VarintField(11, 1), dump.SerializeAsString());
}

TEST(SchemaTest, BuiltinServicesInTheirOrder) {
    const google::protobuf::FileDescriptor* file = index::descriptor()->file();
    const char* const names[] = {
        "mesh_service_discovery", "xds_blacklist", "config_dump", "index", "version", "health",
        "status", "protobufs", "connections", "list", "threads", "vlog", "zthreads", "ids",
        "sockets", "rpc_metrics", "badmethod", "pprof", "hotspots", "flags", "vars", "rpcz",
        "dir", "channels", "bad_servers"};
    ASSERT_EQ(25, file->service_count());
    for (int i = 0; i < file->service_count(); ++i) {
        EXPECT_EQ(names[i], file->service(i)->name());
    }
    EXPECT_EQ(51, file->message_type_count());
    EXPECT_EQ("zelno.rpc.badmethod", badmethod::descriptor()->full_name());
    EXPECT_EQ("favicon.ico", favicon::ico::descriptor()->full_name());
    EXPECT_EQ("zelno.rpc.js", js::descriptor()->full_name());
    EXPECT_EQ(1, pprof::descriptor()->FindMethodByName("contention")->index());
    EXPECT_EQ(6, hotspots::descriptor()->FindMethodByName("contention")->index());
    EXPECT_EQ(5, rpcz::descriptor()->FindMethodByName("default_method")->index());
}

class CountingClosure : public google::protobuf::Closure {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

// A page class that overrides none of the service's methods.
template <typename Service>
class Unimplemented : public Service {};

TEST(SchemaTest, UnimplementedMethodsFailTheCallAndRunDone) {
    struct Case {
        google::protobuf::Service* service;
        int method_index;
        const char* text;
    };
    Unimplemented<index> index_service;
    Unimplemented<rpcz> rpcz_service;
    Unimplemented<js> js_service;
    Unimplemented<TrackMeService> trackme_service;
    Unimplemented<RawRpcService> raw_service;
    const Case cases[] = {
        {&index_service, 0, "Method default_method() not implemented."},
        {&rpcz_service, 3, "Method hex_log_id() not implemented."},
        {&js_service, 0, "Method sorttable() not implemented."},
        {&trackme_service, 0, "Method TrackMe() not implemented."},
        {&raw_service, 0, "Method RawMethod() not implemented."},
    };
    for (const Case& c : cases) {
        const MethodDescriptor* method = c.service->GetDescriptor()->method(c.method_index);
        std::unique_ptr<google::protobuf::Message> request(
            c.service->GetRequestPrototype(method).New());
        std::unique_ptr<google::protobuf::Message> response(
            c.service->GetResponsePrototype(method).New());
        Controller cntl;
        CountingClosure done;
        c.service->CallMethod(method, &cntl, request.get(), response.get(), &done);
        EXPECT_EQ(1, done.runs);
        EXPECT_EQ(-1, cntl.ErrorCode());
        EXPECT_EQ(c.text, cntl.ErrorText());
    }
}

// A channel that records the method of each call.
class RecordingChannel : public google::protobuf::RpcChannel {
public:
    explicit RecordingChannel(bool* destroyed = nullptr) : _destroyed(destroyed) {}
    ~RecordingChannel() override {
        if (_destroyed != nullptr) {
            *_destroyed = true;
        }
    }
    void CallMethod(const MethodDescriptor* method, google::protobuf::RpcController*,
                    const google::protobuf::Message*, google::protobuf::Message*,
                    google::protobuf::Closure*) override {
        last_method = method;
    }
    const MethodDescriptor* last_method = nullptr;

private:
    bool* _destroyed;
};

TEST(SchemaTest, StubsPassTheirOwnMethodAndOwnTheChannelOnlyWhenAsked) {
    RecordingChannel channel;
    pprof_Stub pprof_stub(&channel);
    pprof_stub.contention(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(pprof::descriptor()->method(1), channel.last_method);
    hotspots_Stub hotspots_stub(&channel);
    hotspots_stub.contention(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(hotspots::descriptor()->method(6), channel.last_method);

    bool destroyed = false;
    { TrackMeService_Stub stub(new RecordingChannel(&destroyed),
                               google::protobuf::Service::STUB_OWNS_CHANNEL); }
    EXPECT_TRUE(destroyed);
    destroyed = false;
    RecordingChannel kept(&destroyed);
    { TrackMeService_Stub stub(&kept, google::protobuf::Service::STUB_DOESNT_OWN_CHANNEL); }
    EXPECT_FALSE(destroyed);
}

TEST(RpcDumpMetaTest, CredentialsNeverReachADump) {
    RpcDumpMeta meta;
    SetRedactedAuthenticationData("secret-token", &meta);
    EXPECT_TRUE(meta.has_authentication_data());
    EXPECT_EQ(REDACTED_AUTHENTICATION_DATA, meta.authentication_data());
    EXPECT_EQ(std::string::npos, meta.SerializeAsString().find("secret-token"));

    SetRedactedAuthenticationData("", &meta);
    EXPECT_FALSE(meta.has_authentication_data());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
