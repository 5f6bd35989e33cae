// Memcache binary requests built byte for byte, and replies popped in order with their checks.

#include <endian.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/memcache.h"
#include "zelno-rpc/policy/memcache_binary_header.h"

namespace zelno {
namespace rpc {
namespace {

using policy::MemcacheRequestHeader;
using policy::MemcacheResponseHeader;

MemcacheRequestHeader HeadOf(const std::string& bytes) {
    MemcacheRequestHeader head;
    EXPECT_GE(bytes.size(), sizeof(head));
    memcpy(&head, bytes.data(), sizeof(head));
    return head;
}

uint32_t BigEndian32At(const std::string& bytes, size_t offset) {
    uint32_t value;
    memcpy(&value, bytes.data() + offset, sizeof(value));
    return be32toh(value);
}

uint64_t BigEndian64At(const std::string& bytes, size_t offset) {
    uint64_t value;
    memcpy(&value, bytes.data() + offset, sizeof(value));
    return be64toh(value);
}

// One reply as the protocol leaves it in the response: the head in host byte order, then the
// body (extras, key, value).
void AddReply(MemcacheResponse* response, uint8_t command, uint16_t status,
              const std::string& extras, const std::string& key, const std::string& value,
              uint64_t cas_value = 0, int64_t body_length = -1) {
    MemcacheResponseHeader head;
    memset(&head, 0, sizeof(head));
    head.magic = policy::MC_MAGIC_RESPONSE;
    head.command = command;
    head.key_length = static_cast<uint16_t>(key.size());
    head.extras_length = static_cast<uint8_t>(extras.size());
    head.status = status;
    head.total_body_length = body_length >= 0
                                 ? static_cast<uint32_t>(body_length)
                                 : static_cast<uint32_t>(extras.size() + key.size() + value.size());
    head.cas_value = cas_value;
    response->raw_buffer().append(&head, sizeof(head));
    response->raw_buffer().append(extras + key + value);
}

std::string BigEndian32(uint32_t value) {
    value = htobe32(value);
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

std::string BigEndian64(uint64_t value) {
    value = htobe64(value);
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

bool PopGetDiscarding(MemcacheResponse* response) {
    return response->PopGet(static_cast<base::IOBuf*>(nullptr), nullptr, nullptr);
}

TEST(MemcacheRequestTest, GetOfFooIsTwentySevenBytes) {
    MemcacheRequest request;
    ASSERT_TRUE(request.Get("foo"));
    const std::string bytes = request.raw_buffer().to_string();
    ASSERT_EQ(27u, bytes.size());
    const MemcacheRequestHeader head = HeadOf(bytes);
    EXPECT_EQ(0x80, head.magic);
    EXPECT_EQ(policy::MC_BINARY_GET, head.command);
    EXPECT_EQ(3, be16toh(head.key_length));
    EXPECT_EQ(0, head.extras_length);
    EXPECT_EQ(0, head.data_type);
    EXPECT_EQ(0, head.vbucket_id);
    EXPECT_EQ(3u, be32toh(head.total_body_length));
    EXPECT_EQ(0u, head.opaque);
    EXPECT_EQ(0u, head.cas_value);
    EXPECT_EQ("foo", bytes.substr(24));
    EXPECT_EQ(1, request.pipelined_count());
}

TEST(MemcacheRequestTest, CommandLayouts) {
    MemcacheRequest set;
    ASSERT_TRUE(set.Set("key", "value", 7, 60, 0));
    std::string bytes = set.raw_buffer().to_string();
    ASSERT_EQ(32u + 3 + 5, bytes.size());
    EXPECT_EQ(8, HeadOf(bytes).extras_length);
    EXPECT_EQ(16u, be32toh(HeadOf(bytes).total_body_length));
    EXPECT_EQ(7u, BigEndian32At(bytes, 24));
    EXPECT_EQ(60u, BigEndian32At(bytes, 28));
    EXPECT_EQ("keyvalue", bytes.substr(32));

    // Appends keep the item's flags and expiry: no extras.
    MemcacheRequest append;
    ASSERT_TRUE(append.Append("key", "tail", 7, 60, 0));
    bytes = append.raw_buffer().to_string();
    ASSERT_EQ(24u + 3 + 4, bytes.size());
    EXPECT_EQ(0, HeadOf(bytes).extras_length);
    EXPECT_EQ(policy::MC_BINARY_APPEND, HeadOf(bytes).command);
    EXPECT_EQ("keytail", bytes.substr(24));

    MemcacheRequest replace;
    ASSERT_TRUE(replace.Replace("k", "v", 0, 0, 0x0102030405060708ULL));
    EXPECT_EQ(0x0102030405060708ULL, be64toh(HeadOf(replace.raw_buffer().to_string()).cas_value));

    MemcacheRequest flush0, flush10, incr, touch, version, del;
    ASSERT_TRUE(flush0.Flush(0));
    ASSERT_TRUE(flush10.Flush(10));
    ASSERT_TRUE(incr.Increment("k", 3, 9, 100));
    ASSERT_TRUE(touch.Touch("k", 5));
    ASSERT_TRUE(version.Version());
    ASSERT_TRUE(del.Delete("k"));
    EXPECT_EQ(24u, flush0.raw_buffer().size());
    bytes = flush10.raw_buffer().to_string();
    ASSERT_EQ(28u, bytes.size());
    EXPECT_EQ(4, HeadOf(bytes).extras_length);
    EXPECT_EQ(4u, be32toh(HeadOf(bytes).total_body_length));
    EXPECT_EQ(10u, BigEndian32At(bytes, 24));
    bytes = incr.raw_buffer().to_string();
    ASSERT_EQ(45u, bytes.size());
    EXPECT_EQ(20, HeadOf(bytes).extras_length);
    EXPECT_EQ(3u, BigEndian64At(bytes, 24));
    EXPECT_EQ(9u, BigEndian64At(bytes, 32));
    EXPECT_EQ(100u, BigEndian32At(bytes, 40));
    EXPECT_EQ(policy::MC_BINARY_TOUCH, HeadOf(touch.raw_buffer().to_string()).command);
    EXPECT_EQ(29u, touch.raw_buffer().size());
    EXPECT_EQ(24u, version.raw_buffer().size());
    EXPECT_EQ(policy::MC_BINARY_DELETE, HeadOf(del.raw_buffer().to_string()).command);

    flush0.MergeFrom(incr);
    EXPECT_EQ(2, flush0.pipelined_count());
    EXPECT_EQ(24u + 45u, flush0.raw_buffer().size());
    flush0.Clear();
    EXPECT_EQ(0, flush0.pipelined_count());
    EXPECT_TRUE(flush0.raw_buffer().empty());
}

TEST(MemcacheRequestTest, RefusedCommandsAppendNothing) {
    base::LogCapture log;
    MemcacheRequest request;
    EXPECT_FALSE(request.Append("k", "", 0, 0, 0));
    EXPECT_TRUE(log.contains("value to append must be non-empty"));
    EXPECT_FALSE(request.Prepend("k", "", 0, 0, 0));
    EXPECT_TRUE(log.contains("value to prepend must be non-empty"));

    // Lengths the head cannot express.
    const std::string long_key(65536, 'k');
    EXPECT_FALSE(request.Get(long_key));
    EXPECT_FALSE(request.Set(long_key, "v", 0, 0, 0));
    EXPECT_TRUE(log.contains("more than the protocol's 65535"));
    EXPECT_TRUE(request.Get(std::string(65535, 'k')));
    // Never read: the size alone is refused.
    const base::Slice huge_value("x", static_cast<size_t>(UINT32_MAX) - 8);
    EXPECT_FALSE(request.Set("k", huge_value, 0, 0, 0));
    EXPECT_TRUE(log.contains("more than the protocol's 4294967295"));
    EXPECT_EQ(1, request.pipelined_count());
    EXPECT_EQ(24u + 65535u, request.raw_buffer().size());
}

TEST(MemcacheResponseTest, PopsTakeRepliesInOrder) {
    MemcacheResponse response;
    AddReply(&response, policy::MC_BINARY_SET, 0, "", "", "", 11);
    AddReply(&response, policy::MC_BINARY_GET, 0, BigEndian32(7), "", "value", 12);
    AddReply(&response, policy::MC_BINARY_GET, 0, BigEndian32(8), "", "skipped");
    AddReply(&response, policy::MC_BINARY_INCREMENT, 0, "", "", BigEndian64(16), 13);
    AddReply(&response, policy::MC_BINARY_DELETE, 0, "", "", "");
    AddReply(&response, policy::MC_BINARY_VERSION, 0, "", "", "1.6.18");
    AddReply(&response, policy::MC_BINARY_TOUCH, 0, BigEndian32(5), "", "");
    AddReply(&response, policy::MC_BINARY_TOUCH, 0, "", "", "");

    uint64_t cas = 0;
    ASSERT_TRUE(response.PopSet(&cas));
    EXPECT_EQ(11u, cas);
    std::string value;
    uint32_t flags = 0;
    ASSERT_TRUE(response.PopGet(&value, &flags, &cas));
    EXPECT_EQ("value", value);
    EXPECT_EQ(7u, flags);
    EXPECT_EQ(12u, cas);
    // Without an output the value is still taken, so the next pop reads the next reply.
    ASSERT_TRUE(response.PopGet(static_cast<base::IOBuf*>(nullptr), nullptr, nullptr));
    uint64_t counter = 0;
    ASSERT_TRUE(response.PopIncrement(&counter, &cas));
    EXPECT_EQ(16u, counter);
    EXPECT_EQ(13u, cas);
    ASSERT_TRUE(response.PopDelete());
    std::string version;
    ASSERT_TRUE(response.PopVersion(&version));
    EXPECT_EQ("1.6.18", version);
    ASSERT_TRUE(response.PopTouch());
    ASSERT_TRUE(response.PopTouch());
    EXPECT_TRUE(response.raw_buffer().empty());
    EXPECT_EQ("", response.LastError());

    EXPECT_FALSE(response.PopGet(&value, nullptr, nullptr));
    EXPECT_EQ("buffer is too small to contain a header", response.LastError());
}

TEST(MemcacheResponseTest, AServerErrorIsTakenWithItsText) {
    MemcacheResponse response;
    AddReply(&response, policy::MC_BINARY_GET, MemcacheResponse::STATUS_KEY_ENOENT, "", "",
             "Not found");
    AddReply(&response, policy::MC_BINARY_SET, MemcacheResponse::STATUS_KEY_EEXISTS, "", "",
             "Data exists for key.");
    AddReply(&response, policy::MC_BINARY_INCREMENT, MemcacheResponse::STATUS_DELTA_BADVAL, "", "",
             "Non-numeric server-side value for incr or decr");
    std::string value;
    EXPECT_FALSE(response.PopGet(&value, nullptr, nullptr));
    EXPECT_EQ("Not found", response.LastError());
    EXPECT_FALSE(response.PopSet(nullptr));
    EXPECT_EQ("Data exists for key.", response.LastError());
    uint64_t counter = 0;
    EXPECT_FALSE(response.PopIncrement(&counter, nullptr));
    EXPECT_EQ("Non-numeric server-side value for incr or decr", response.LastError());
    EXPECT_TRUE(response.raw_buffer().empty());
}

TEST(MemcacheResponseTest, ARefusedReplyStaysInPlace) {
    struct Case {
        const char* name;
        void (*fill)(MemcacheResponse*);
        bool (*pop)(MemcacheResponse*);
        const char* error;
    } cases[] = {
        {"store pop of a GET reply",
         [](MemcacheResponse* r) { AddReply(r, policy::MC_BINARY_GET, 0, BigEndian32(1), "", "v"); },
         [](MemcacheResponse* r) { return r->PopSet(nullptr); }, "Not a STORE response"},
        {"GET with two bytes of extras",
         [](MemcacheResponse* r) { AddReply(r, policy::MC_BINARY_GET, 0, "ab", "", "v"); },
         PopGetDiscarding,
         "GET response must have flags as extras, actual length=2"},
        {"GET with a key",
         [](MemcacheResponse* r) { AddReply(r, policy::MC_BINARY_GET, 0, BigEndian32(1), "k", "v"); },
         PopGetDiscarding,
         "GET response must not have key"},
        {"incomplete GET",
         [](MemcacheResponse* r) {
             AddReply(r, policy::MC_BINARY_GET, 0, BigEndian32(1), "", "v", 0, 9);
         },
         PopGetDiscarding,
         "response=29 < header=24 + body=9"},
        {"incomplete SET",
         [](MemcacheResponse* r) { AddReply(r, policy::MC_BINARY_SET, 0, "", "", "", 0, 2); },
         [](MemcacheResponse* r) { return r->PopSet(nullptr); }, "Not enough data"},
        {"counter of four bytes",
         [](MemcacheResponse* r) { AddReply(r, policy::MC_BINARY_INCREMENT, 0, "", "", "1234"); },
         [](MemcacheResponse* r) {
             uint64_t value;
             return r->PopIncrement(&value, nullptr);
         },
         "value_size=4 is not 8"},
        {"counter pop of a DECR reply",
         [](MemcacheResponse* r) { AddReply(r, policy::MC_BINARY_DECREMENT, 0, "", "", BigEndian64(1)); },
         [](MemcacheResponse* r) {
             uint64_t value;
             return r->PopIncrement(&value, nullptr);
         },
         "not a INCR/DECR response"},
        {"body shorter than extras and key",
         [](MemcacheResponse* r) {
             AddReply(r, policy::MC_BINARY_INCREMENT, 1, "", "key", "", 0, 1);
         },
         [](MemcacheResponse* r) {
             uint64_t value;
             return r->PopIncrement(&value, nullptr);
         },
         "value_size=-2 is negative"},
        {"version pop of a GET reply",
         [](MemcacheResponse* r) { AddReply(r, policy::MC_BINARY_GET, 0, BigEndian32(1), "", "v"); },
         [](MemcacheResponse* r) { return r->PopVersion(nullptr); }, "not a VERSION response"},
    };
    for (const Case& c : cases) {
        base::LogCapture log;
        MemcacheResponse response;
        c.fill(&response);
        const std::string before = response.raw_buffer().to_string();
        EXPECT_FALSE(c.pop(&response)) << c.name;
        EXPECT_EQ(c.error, response.LastError()) << c.name;
        EXPECT_EQ(before, response.raw_buffer().to_string()) << c.name;
    }

    // The GET reply refused by a store pop is still there for the right pop.
    MemcacheResponse response;
    AddReply(&response, policy::MC_BINARY_GET, 0, BigEndian32(1), "", "v");
    EXPECT_FALSE(response.PopSet(nullptr));
    std::string value;
    EXPECT_TRUE(response.PopGet(&value, nullptr, nullptr));
    EXPECT_EQ("v", value);
}

TEST(MemcacheResponseTest, StatusTexts) {
    EXPECT_STREQ("SUCCESS", MemcacheResponse::status_str(MemcacheResponse::STATUS_SUCCESS));
    EXPECT_STREQ("Out of memory", MemcacheResponse::status_str(MemcacheResponse::STATUS_ENOMEM));
    EXPECT_STREQ("Unknown status",
                 MemcacheResponse::status_str(static_cast<MemcacheResponse::Status>(7)));
}

TEST(MemcacheResponseTest, MergeAppendsRepliesAndClearEmpties) {
    MemcacheResponse first;
    AddReply(&first, policy::MC_BINARY_DELETE, 0, "", "", "");
    MemcacheResponse second;
    AddReply(&second, policy::MC_BINARY_FLUSH, 0, "", "", "");
    first.MergeFrom(second);
    EXPECT_TRUE(first.PopDelete());
    EXPECT_TRUE(first.PopFlush());
    AddReply(&first, policy::MC_BINARY_FLUSH, 0, "", "", "");
    EXPECT_FALSE(first.PopDelete());
    first.Clear();
    EXPECT_TRUE(first.raw_buffer().empty());
    EXPECT_EQ("", first.LastError());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
