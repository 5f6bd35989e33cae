// The native protocol's frame: cutting frames from a connection's input, writing header and meta,
// and the request frames the client packs.

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {
namespace policy {
namespace {

std::string Header(uint32_t body_size, uint32_t meta_size) {
    char header[12];
    memcpy(header, "RERO", 4);
    const uint32_t body = htonl(body_size);
    const uint32_t meta = htonl(meta_size);
    memcpy(header + 4, &body, 4);
    memcpy(header + 8, &meta, 4);
    return std::string(header, sizeof(header));
}

std::string Frame(const std::string& meta, const std::string& payload) {
    return Header(static_cast<uint32_t>(meta.size() + payload.size()),
                  static_cast<uint32_t>(meta.size())) +
           meta + payload;
}

// Cuts from `input`; the message, when there is one, is described and destroyed.
struct Cut {
    ParseError error;
    std::string meta;
    std::string payload;
    size_t left;
};

Cut CutOne(base::IOBuf* input) {
    ParseResult result = ParseRpcMessage(input, nullptr, false, nullptr);
    Cut cut{result.error(), "", "", 0};
    if (result.is_ok()) {
        MostCommonMessage* message = static_cast<MostCommonMessage*>(result.message());
        cut.meta = message->meta.to_string();
        cut.payload = message->payload.to_string();
        message->Destroy();
    }
    cut.left = input->size();
    return cut;
}

TEST(ZelnoRpcFrameTest, CuttingEdgeCases) {
    const uint64_t limit = FLAGS_max_body_size;
    struct Case {
        const char* name;
        std::string input;
        ParseError error;
        size_t left;  // bytes left in the input afterwards
    } cases[] = {
        {"empty", "", PARSE_ERROR_NOT_ENOUGH_DATA, 0},
        {"start of the magic", "RE", PARSE_ERROR_NOT_ENOUGH_DATA, 2},
        {"two bytes of something else", "PR", PARSE_ERROR_TRY_OTHERS, 2},
        {"other magic", "HTTP/1.1 200", PARSE_ERROR_TRY_OTHERS, 12},
        {"short header", std::string("RERO\0\0\0\0\0\0\0", 11), PARSE_ERROR_NOT_ENOUGH_DATA, 11},
        {"body not there yet", Header(10, 2) + "abc", PARSE_ERROR_NOT_ENOUGH_DATA, 15},
        {"body at the limit, waiting", Header(static_cast<uint32_t>(limit), 0),
         PARSE_ERROR_NOT_ENOUGH_DATA, 12},
        {"body above the limit", Header(static_cast<uint32_t>(limit + 1), 0),
         PARSE_ERROR_TOO_BIG_DATA, 12},
        {"meta larger than body", Header(3, 4) + "abc" + Frame("m", "p"),
         PARSE_ERROR_TRY_OTHERS, 14},
        {"meta equal to body", Frame("meta", ""), PARSE_OK, 0},
        {"empty meta", Frame("", "payload"), PARSE_OK, 0},
        {"two frames", Frame("m1", "p1") + Frame("m2", "p2"), PARSE_OK, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::IOBuf input;
        input.append(c.input);
        const Cut cut = CutOne(&input);
        EXPECT_EQ(c.error, cut.error);
        EXPECT_EQ(c.left, cut.left);
    }
}

TEST(ZelnoRpcFrameTest, CutMessageHoldsMetaAndPayloadAndLeavesTheNextFrame) {
    base::IOBuf input;
    input.append(Frame("meta", "payload") + Frame("m2", "p2"));
    Cut cut = CutOne(&input);
    ASSERT_EQ(PARSE_OK, cut.error);
    EXPECT_EQ("meta", cut.meta);
    EXPECT_EQ("payload", cut.payload);
    EXPECT_EQ(Frame("m2", "p2"), input.to_string());

    // A dropped frame (meta larger than body) leaves the following one intact for the next cut.
    base::IOBuf broken;
    broken.append(Header(3, 4) + "abc" + Frame("m", "p"));
    EXPECT_EQ(PARSE_ERROR_TRY_OTHERS, CutOne(&broken).error);
    cut = CutOne(&broken);
    ASSERT_EQ(PARSE_OK, cut.error);
    EXPECT_EQ("m", cut.meta);
    EXPECT_EQ("p", cut.payload);
}

TEST(ZelnoRpcFrameTest, HeaderAndMetaMatchAPlainWriterOnBothSidesOfTheStackLimit) {
    // Metas of 244 bytes (built on the stack) and 245 bytes (written into the buffer).
    for (size_t meta_size : {244u, 245u}) {
        RpcMeta meta;
        meta.set_authentication_data("");
        const size_t base_size = meta.ByteSizeLong();
        // Field 7 costs a tag byte and a one- or two-byte length besides its bytes.
        size_t data_size = meta_size - base_size;
        meta.set_authentication_data(std::string(data_size, 'a'));
        while (meta.ByteSizeLong() > meta_size) {
            meta.set_authentication_data(std::string(--data_size, 'a'));
        }
        ASSERT_EQ(meta_size, meta.ByteSizeLong());
        base::IOBuf out;
        out.append("before");
        SerializeRpcHeaderAndMeta(&out, meta, 5);
        out.append("12345");
        EXPECT_EQ("before" + Frame(meta.SerializeAsString(), "12345"), out.to_string());
    }
}

class ZelnoRpcPackTest : public ::testing::Test {
protected:
    void SetUp() override { GlobalInitializeOrDie(); }

    // Packs the controller's current try with an Echo request and cuts the frame back.
    RpcMeta PackAndCut(Controller* cntl, std::string* payload) {
        testing::EchoRequest request;
        request.set_message("hi");
        base::IOBuf body;
        SerializeRequestDefault(&body, cntl, &request);
        base::IOBuf packet;
        PackRpcRequest(&packet, nullptr, 77,
                       testing::EchoService::descriptor()->FindMethodByName("Echo"), cntl, body,
                       nullptr);
        base::IOBuf input = packet;
        ParseResult result = ParseRpcMessage(&input, nullptr, false, nullptr);
        RpcMeta meta;
        EXPECT_TRUE(result.is_ok());
        if (result.is_ok()) {
            MostCommonMessage* message = static_cast<MostCommonMessage*>(result.message());
            EXPECT_TRUE(ParsePbFromIOBuf(&meta, message->meta));
            *payload = message->payload.to_string();
            message->Destroy();
        }
        return meta;
    }
};

TEST_F(ZelnoRpcPackTest, RequestMetaNamesTheMethodAndCarriesTheAttachmentSize) {
    Controller cntl;
    cntl.set_log_id(42);
    (*cntl.request_ext_fields())["b"] = "2";
    (*cntl.request_ext_fields())["a"] = "1";
    cntl.request_attachment().append("ATTACH");
    std::string payload;
    const RpcMeta meta = PackAndCut(&cntl, &payload);
    EXPECT_EQ("zelno.rpc.testing.EchoService", meta.request().service_name());
    EXPECT_EQ("Echo", meta.request().method_name());
    EXPECT_EQ(77, meta.correlation_id());
    EXPECT_EQ(42, meta.request().log_id());
    EXPECT_EQ(6, meta.attachment_size());
    EXPECT_TRUE(meta.has_compress_type());
    EXPECT_FALSE(meta.request().has_timeout_ms());
    EXPECT_FALSE(meta.request().has_retried_count());
    ASSERT_EQ(2, meta.request().ext_fields_size());
    EXPECT_EQ("a", meta.request().ext_fields(0).key());
    EXPECT_EQ("b", meta.request().ext_fields(1).key());
    testing::EchoRequest request;
    ASSERT_TRUE(request.ParseFromString(payload.substr(0, payload.size() - 6)));
    EXPECT_EQ("hi", request.message());
    EXPECT_EQ("ATTACH", payload.substr(payload.size() - 6));
}

TEST_F(ZelnoRpcPackTest, ShortServiceNameAndNoAttachmentSizeWithoutAttachment) {
    FLAGS_zelno_protocol_use_fullname = false;
    Controller cntl;
    std::string payload;
    const RpcMeta meta = PackAndCut(&cntl, &payload);
    FLAGS_zelno_protocol_use_fullname = true;
    EXPECT_EQ("EchoService", meta.request().service_name());
    EXPECT_FALSE(meta.has_attachment_size());
    EXPECT_FALSE(meta.request().has_log_id());
}

TEST_F(ZelnoRpcPackTest, TracedCallCarriesItsSpanIds) {
    Controller cntl;
    std::string payload;
    EXPECT_FALSE(PackAndCut(&cntl, &payload).request().has_trace_id());
    Span* span = Span::CreateClientSpan("zelno.rpc.testing.EchoService.Echo", 0);
    ASSERT_TRUE(span != nullptr);
    ControllerPrivateAccessor(&cntl).set_span(span);  // the controller submits it when reset
    const RpcMeta meta = PackAndCut(&cntl, &payload);
    EXPECT_EQ(span->trace_id(), meta.request().trace_id());
    EXPECT_EQ(span->span_id(), meta.request().span_id());
    EXPECT_EQ(span->parent_span_id(), meta.request().parent_span_id());
    EXPECT_NE(0u, meta.request().trace_id());
}

TEST(ZelnoRpcRawMethodTest, OnlyTheRawServiceMethodIsRaw) {
    EXPECT_TRUE(IsRpcRawMethod(RawRpcService::descriptor()->method(0)));
    EXPECT_FALSE(IsRpcRawMethod(testing::EchoService::descriptor()->method(0)));
    EXPECT_FALSE(IsRpcRawMethod(nullptr));
}

}  // namespace
}  // namespace policy
}  // namespace rpc
}  // namespace zelno
