// The hand-written message types as protobuf messages: type identity, the trivial protobuf
// operations, merging, and the fixed-head messages' heads.

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "proto/zelno/rpc/policy/streaming_rpc_meta.pb.h"
#include "zelno-rpc/memcache.h"
#include "zelno-rpc/quhead_message.h"
#include "zelno-rpc/redis.h"
#include "zelno-rpc/ulp_message.h"
#include "zelno-rpc/zhead_message.h"

namespace zelno {
namespace rpc {
namespace {

using google::protobuf::Message;

TEST(UnreflectableMessageTest, EveryKindIsTrivialAsAProtobufMessage) {
    RedisRequest redis_request;
    ASSERT_TRUE(redis_request.AddCommand("get k"));
    RedisResponse redis_response;
    MemcacheRequest memcache_request;
    ASSERT_TRUE(memcache_request.Get("k"));
    MemcacheResponse memcache_response;
    ZheadMessage zhead;
    zhead.body.append("body");
    QuheadMessage quhead;
    UlpMessage ulp;
    const std::vector<Message*> messages = {&redis_request, &redis_response, &memcache_request,
                                            &memcache_response, &zhead, &quhead, &ulp};
    for (size_t i = 0; i < messages.size(); ++i) {
        const Message& message = *messages[i];
        EXPECT_TRUE(message.IsInitialized()) << i;
        EXPECT_EQ(0u, message.ByteSizeLong()) << i;
        EXPECT_EQ("", message.SerializeAsString()) << i;
        EXPECT_EQ("unknown error", message.InitializationErrorString()) << i;
        EXPECT_EQ("", message.GetTypeName()) << i;
        EXPECT_EQ(0u, message.SpaceUsedLong()) << i;
        EXPECT_EQ(static_cast<const void*>(message.GetDescriptor()),
                  static_cast<const void*>(message.GetReflection()))
            << i;
        for (size_t j = 0; j < messages.size(); ++j) {
            EXPECT_EQ(i == j, message.GetDescriptor() == messages[j]->GetDescriptor()) << i << j;
        }
        std::unique_ptr<Message> made(message.New());
        EXPECT_EQ(message.GetDescriptor(), made->GetDescriptor()) << i;
    }
    EXPECT_TRUE(RedisRequest::IsInstance(redis_request));
    EXPECT_FALSE(RedisRequest::IsInstance(redis_response));
    EXPECT_EQ(static_cast<const void*>(&ZheadMessage::default_instance()),
              static_cast<const void*>(ZheadMessage::descriptor()));
    EXPECT_EQ(0u, ZheadMessage::default_instance().body.size());
    EXPECT_EQ(0, RedisRequest::default_instance().command_size());
}

TEST(UnreflectableMessageTest, MergingFromTheSameClassGoesToTheTypedMerge) {
    ZheadMessage source;
    source.head.log_id = 9;
    source.body.append("abc");
    ZheadMessage target;
    target.body.append("old");
    static_cast<Message&>(target).MergeFrom(source);
    EXPECT_EQ(9u, target.head.log_id);
    EXPECT_EQ("abc", target.body.to_string());

    // Copying through the generic interface runs the type's own Clear and merge.
    RedisRequest request;
    ASSERT_TRUE(request.AddCommand("get a"));
    RedisRequest copy;
    ASSERT_TRUE(copy.AddCommand("get old"));
    static_cast<Message&>(copy).CopyFrom(request);
    EXPECT_EQ(1, copy.command_size());
    base::IOBuf bytes;
    ASSERT_TRUE(copy.SerializeTo(&bytes));
    EXPECT_EQ("*2\r\n$3\r\nget\r\n$1\r\na\r\n", bytes.to_string());
}

TEST(UnreflectableMessageTest, MergingFromAnotherClassIsLoggedAndChangesNothing) {
    base::LogCapture log;
    ZheadMessage target;
    target.body.append("kept");
    RedisRequest redis;
    ASSERT_TRUE(redis.AddCommand("get a"));
    static_cast<Message&>(target).MergeFrom(redis);
    StreamSettings generated;
    generated.set_stream_id(5);
    static_cast<Message&>(target).MergeFrom(generated);
    target.CopyFrom(generated);
    EXPECT_TRUE(log.contains("Fail to merge a message of another class"));
    // CopyFrom clears first, as for any message.
    EXPECT_TRUE(target.body.empty());
    EXPECT_EQ(0, target.head.id);
}

TEST(FixedHeadMessageTest, HeadsHaveTheirWireLayout) {
    EXPECT_EQ(36u, sizeof(zhead_t));
    EXPECT_EQ(24u, offsetof(zhead_t, magic_num));
    EXPECT_EQ(32u, offsetof(zhead_t, body_len));
    EXPECT_EQ(4u, sizeof(quhead_t));
    EXPECT_EQ(2u, offsetof(quhead_t, magic_num));
    EXPECT_EQ(32u, sizeof(UlpHead));
    EXPECT_EQ(20u, offsetof(UlpHead, msg_id));
    EXPECT_EQ(28u, offsetof(UlpHead, body_len));
    UlpAddress address;
    address.addr = 0;
    address.stub.ip = 0x01020304;
    EXPECT_EQ(0x0102030400000000ULL, address.addr);

    ZheadMessage zhead;
    const std::string zero(36, '\0');
    EXPECT_EQ(zero, std::string(reinterpret_cast<const char*>(&zhead.head), sizeof(zhead.head)));
}

TEST(FixedHeadMessageTest, ClearAndMerge) {
    ZheadMessage zhead;
    zhead.head.magic_num = 0xfb709394;
    memcpy(zhead.head.provider, "provider", 8);
    zhead.body.append("x");
    zhead.Clear();
    EXPECT_EQ(std::string(36, '\0'),
              std::string(reinterpret_cast<const char*>(&zhead.head), sizeof(zhead.head)));
    EXPECT_TRUE(zhead.body.empty());

    UlpMessage ulp;
    ulp.head.msg_id = 7;
    ulp.head.msg = 3;
    ulp.head.to.addr = 11;
    ulp.head.body_len = 10;
    ulp.body.append("0123456789");
    ulp.Clear();
    EXPECT_EQ(7u, ulp.head.msg_id);
    EXPECT_EQ(3u, ulp.head.msg);
    EXPECT_EQ(11u, ulp.head.to.addr);
    EXPECT_EQ(0, ulp.head.body_len);
    EXPECT_TRUE(ulp.body.empty());

    // A merge replaces the body instead of appending to it.
    QuheadMessage longer;
    longer.head.body_len = 5;
    longer.body.append("12345");
    QuheadMessage shorter;
    shorter.head.magic_num = 4;
    shorter.body.append("abc");
    shorter.MergeFrom(longer);
    EXPECT_EQ("12345", shorter.body.to_string());
    EXPECT_EQ(5, shorter.head.body_len);
    EXPECT_EQ(0, shorter.head.magic_num);

    base::LogCapture log;
    shorter.MergeFrom(shorter);
    EXPECT_TRUE(log.contains("Check failed: &from != this"));
    EXPECT_EQ("12345", shorter.body.to_string());

    QuheadMessage copy(longer);
    EXPECT_EQ("12345", copy.body.to_string());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
