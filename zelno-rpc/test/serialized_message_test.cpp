// Ready-encoded requests and unparsed responses as protobuf messages.

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "proto/zelno/rpc/policy/streaming_rpc_meta.pb.h"
#include "zelno-rpc/serialized_request.h"
#include "zelno-rpc/serialized_response.h"

namespace zelno {
namespace rpc {
namespace {

TEST(SerializedMessageTest, BytesAreKeptButProtobufEncodesNothing) {
    SerializedRequest request;
    request.serialized_data().append(std::string(100, 'x'));
    EXPECT_EQ(0u, request.ByteSizeLong());
    EXPECT_EQ(100u, request.serialized_data().size());
    EXPECT_EQ("", request.SerializeAsString());
    EXPECT_TRUE(request.IsInitialized());
    EXPECT_EQ("", request.GetTypeName());
    request.Clear();
    EXPECT_TRUE(request.serialized_data().empty());
}

TEST(SerializedMessageTest, TypeIdentityTellsTheClassesApart) {
    SerializedRequest request;
    SerializedResponse response;
    StreamSettings ordinary;
    EXPECT_TRUE(SerializedRequest::IsInstance(request));
    EXPECT_FALSE(SerializedRequest::IsInstance(response));
    EXPECT_FALSE(SerializedRequest::IsInstance(ordinary));
    EXPECT_TRUE(SerializedResponse::IsInstance(response));
    EXPECT_NE(SerializedRequest::descriptor(), SerializedResponse::descriptor());

    std::unique_ptr<SerializedResponse> made(response.New());
    EXPECT_TRUE(SerializedResponse::IsInstance(*made));
    EXPECT_TRUE(made->serialized_data().empty());
    std::unique_ptr<google::protobuf::Message> made_as_message(
        static_cast<const google::protobuf::Message&>(response).New());
    EXPECT_TRUE(SerializedResponse::IsInstance(*made_as_message));
}

TEST(SerializedMessageTest, CopyingOneIntoAnotherIsRefused) {
    SerializedRequest source;
    source.serialized_data().append("abc");
    SerializedRequest target;
    target.serialized_data().append("old");
    base::LogCapture log;
    target.CopyFrom(source);
    EXPECT_TRUE(log.contains("Check failed: false. You're not supposed to call MergeFrom"));
    // CopyFrom clears first; the merge itself changes nothing.
    EXPECT_TRUE(target.serialized_data().empty());

    const std::string logged = log.text();
    target.serialized_data().append("self");
    target.CopyFrom(target);  // onto itself: nothing happens
    EXPECT_EQ("self", target.serialized_data().to_string());
    EXPECT_EQ(logged, log.text());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
