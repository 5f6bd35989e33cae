// Empty messages of the types that type URLs name.

#include <string>

#include <gtest/gtest.h>

#include "proto/zelno/protobuf/duration.pb.h"
#include "protobuf-json/src/detail/dynamic_proto_message.h"

namespace {

TEST(DynamicProtoMessageTest, TheNameAfterTheLastSlashIsLookedUp) {
    for (const std::string url : {"type.googleapis.com/zelno.protobuf.Duration",
                                  "zelno.protobuf.Duration", "a/b//c/zelno.protobuf.Duration"}) {
        protobuf_json::DynamicProtoMessage dynamic(url);
        ASSERT_NE(nullptr, dynamic.message()) << url;
        EXPECT_EQ(zelno::protobuf::Duration::descriptor(), dynamic.message()->GetDescriptor());
        EXPECT_EQ(0u, dynamic.message()->ByteSizeLong());
    }
    for (const std::string url : {"", "x/", "zelno.protobuf.duration", "zelno.protobuf.NullValue",
                                  "zelno.protobuf.Duration/", "no.Such"}) {
        protobuf_json::DynamicProtoMessage dynamic(url);
        EXPECT_EQ(nullptr, dynamic.message()) << url;
    }
}

}  // namespace
