// MemcacheRequest bytes against a real memcached (binary protocol) on loopback, its replies read by
// MemcacheResponse's pops.

#include <endian.h>
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/cpp/key_value_servers.h"
#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/memcache.h"
#include "zelno-rpc/policy/memcache_binary_header.h"

namespace zelno {
namespace rpc {
namespace {

using policy::MemcacheResponseHeader;
using tovra::testing::FakeProcess;
using tovra::testing::LoopbackClient;

const int kTimeoutMs = 10000;

class MemcachedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tovra::testing::IsProgramInstalled(tovra::testing::kMemcachedProgram)) {
            GTEST_SKIP() << tovra::testing::kMemcachedProgram << " is not installed";
        }
        std::string error;
        _server = tovra::testing::StartMemcached(&error);
        ASSERT_TRUE(_server != nullptr) << error;
        _client = LoopbackClient::Connect(_server->port(), kTimeoutMs, &error);
        ASSERT_TRUE(_client != nullptr) << error;
    }

    // Sends the request and fills *response with its replies as the memcache protocol does: each
    // head converted to host byte order, then the body as received.
    void Call(const MemcacheRequest& request, MemcacheResponse* response) {
        ASSERT_TRUE(_client->WriteAll(request.raw_buffer().to_string()));
        for (int i = 0; i < request.pipelined_count(); ++i) {
            std::string bytes;
            ASSERT_TRUE(_client->ReadExactly(&bytes, sizeof(MemcacheResponseHeader)));
            MemcacheResponseHeader head;
            memcpy(&head, bytes.data(), sizeof(head));
            ASSERT_EQ(policy::MC_MAGIC_RESPONSE, head.magic);
            head.key_length = be16toh(head.key_length);
            head.status = be16toh(head.status);
            head.total_body_length = be32toh(head.total_body_length);
            head.opaque = be32toh(head.opaque);
            head.cas_value = be64toh(head.cas_value);
            std::string body;
            ASSERT_TRUE(_client->ReadExactly(&body, head.total_body_length));
            response->raw_buffer().append(&head, sizeof(head));
            response->raw_buffer().append(body);
        }
    }

    std::unique_ptr<FakeProcess> _server;
    std::unique_ptr<LoopbackClient> _client;
};

TEST_F(MemcachedTest, StoreReadCountAppendAndDelete) {
    MemcacheRequest request;
    ASSERT_TRUE(request.Set("key", std::string("va\0lue", 6), 0xdeadbeef, 0, 0));
    ASSERT_TRUE(request.Get("key"));
    ASSERT_TRUE(request.Append("key", "+tail", 0, 0, 0));
    ASSERT_TRUE(request.Get("key"));
    ASSERT_TRUE(request.Increment("counter", 5, 10, 0));
    ASSERT_TRUE(request.Increment("counter", 5, 10, 0));
    ASSERT_TRUE(request.Decrement("counter", 3, 0, 0));
    ASSERT_TRUE(request.Delete("key"));
    ASSERT_TRUE(request.Get("key"));
    ASSERT_TRUE(request.Delete("key"));
    ASSERT_TRUE(request.Version());
    MemcacheResponse response;
    Call(request, &response);

    uint64_t set_cas = 0;
    ASSERT_TRUE(response.PopSet(&set_cas)) << response.LastError();
    EXPECT_NE(0u, set_cas);
    std::string value;
    uint32_t flags = 0;
    uint64_t cas = 0;
    ASSERT_TRUE(response.PopGet(&value, &flags, &cas)) << response.LastError();
    EXPECT_EQ(std::string("va\0lue", 6), value);
    EXPECT_EQ(0xdeadbeefu, flags);
    EXPECT_EQ(set_cas, cas);
    ASSERT_TRUE(response.PopAppend(&cas)) << response.LastError();
    ASSERT_TRUE(response.PopGet(&value, &flags, nullptr)) << response.LastError();
    EXPECT_EQ(std::string("va\0lue+tail", 11), value);
    uint64_t counter = 0;
    // A missing counter starts at its initial value.
    ASSERT_TRUE(response.PopIncrement(&counter, nullptr)) << response.LastError();
    EXPECT_EQ(10u, counter);
    ASSERT_TRUE(response.PopIncrement(&counter, nullptr)) << response.LastError();
    EXPECT_EQ(15u, counter);
    ASSERT_TRUE(response.PopDecrement(&counter, nullptr)) << response.LastError();
    EXPECT_EQ(12u, counter);
    ASSERT_TRUE(response.PopDelete()) << response.LastError();
    EXPECT_FALSE(response.PopGet(&value, nullptr, nullptr));
    EXPECT_EQ("Not found", response.LastError());
    EXPECT_FALSE(response.PopDelete());
    EXPECT_EQ("Not found", response.LastError());
    std::string version;
    ASSERT_TRUE(response.PopVersion(&version)) << response.LastError();
    EXPECT_FALSE(version.empty());
    EXPECT_TRUE(response.raw_buffer().empty());
}

TEST_F(MemcachedTest, CompareAndSwapAddAndTouch) {
    MemcacheRequest first;
    ASSERT_TRUE(first.Add("k", "one", 1, 0, 0));
    ASSERT_TRUE(first.Add("k", "two", 2, 0, 0));
    ASSERT_TRUE(first.Touch("k", 100));
    MemcacheResponse response;
    Call(first, &response);
    uint64_t cas = 0;
    ASSERT_TRUE(response.PopAdd(&cas)) << response.LastError();
    EXPECT_FALSE(response.PopAdd(nullptr));
    EXPECT_FALSE(response.LastError().empty());
    ASSERT_TRUE(response.PopTouch()) << response.LastError();

    MemcacheRequest second;
    ASSERT_TRUE(second.Replace("k", "three", 3, 0, cas + 1000));
    ASSERT_TRUE(second.Replace("k", "three", 3, 0, cas));
    ASSERT_TRUE(second.Prepend("k", ">", 0, 0, 0));
    ASSERT_TRUE(second.Get("k"));
    ASSERT_TRUE(second.Flush(0));
    ASSERT_TRUE(second.Get("k"));
    MemcacheResponse replies;
    Call(second, &replies);
    EXPECT_FALSE(replies.PopReplace(nullptr));
    EXPECT_EQ("Data exists for key.", replies.LastError());
    ASSERT_TRUE(replies.PopReplace(nullptr)) << replies.LastError();
    ASSERT_TRUE(replies.PopPrepend(nullptr)) << replies.LastError();
    std::string value;
    uint32_t flags = 0;
    ASSERT_TRUE(replies.PopGet(&value, &flags, nullptr)) << replies.LastError();
    EXPECT_EQ(">three", value);
    EXPECT_EQ(3u, flags);
    ASSERT_TRUE(replies.PopFlush()) << replies.LastError();
    EXPECT_FALSE(replies.PopGet(&value, nullptr, nullptr));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
