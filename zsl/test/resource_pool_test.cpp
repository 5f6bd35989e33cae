#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zsl/resource_pool.h"
#include "zsl/test/counting_pool.h"

namespace zsl {
namespace {

std::vector<std::string>* g_events = nullptr;

struct Tracked {
    explicit Tracked(const std::string& name) : name(name) {}
    ~Tracked() { g_events->push_back("~" + name); }
    std::string name;
};

struct Throwing {
    Throwing() { throw std::runtime_error("no"); }
};

void destroy_attached(void* p) { g_events->push_back(std::string("attached ") + static_cast<char*>(p)); }

class ResourcePoolTest : public testing::Test {
protected:
    void SetUp() override { g_events = &events; }
    void TearDown() override { g_events = nullptr; }

    std::vector<std::string> events;
    CountingPool allocator;
};

TEST_F(ResourcePoolTest, ResetDestroysNewestFirstAndCreatedBeforeAttached) {
    char attached_name[] = "X";
    {
        ResourcePool pool(allocator);
        pool.reset();  // nothing to do
        pool.attach(attached_name, destroy_attached);
        ASSERT_NE(nullptr, (pool.createp<Tracked, std::string>("A")));
        ASSERT_NE(nullptr, (pool.createp<Tracked, std::string>("B")));
        pool.reset();
        EXPECT_EQ((std::vector<std::string>{"~B", "~A", "attached X"}), events);
        EXPECT_EQ(0, allocator.live_blocks);
        ASSERT_NE(nullptr, (pool.createp<Tracked, std::string>("C")));  // still usable
    }
    EXPECT_EQ("~C", events.back());
    EXPECT_EQ(0, allocator.live_blocks);
}

TEST_F(ResourcePoolTest, SixtyFifthRecordTakesSecondBlock) {
    ResourcePool pool(allocator);
    for (int i = 0; i < 64; ++i) {
        ASSERT_NE(nullptr, pool.createp<int>());
    }
    EXPECT_EQ(1 + 64, allocator.live_blocks);  // one record block and the ints
    EXPECT_EQ(nullptr, pool.createp<Throwing>());
    EXPECT_EQ(1 + 64, allocator.live_blocks);  // the second block and the memory went back
    ASSERT_NE(nullptr, pool.createp<int>());
    EXPECT_EQ(2 + 65, allocator.live_blocks);
    pool.reset();
    EXPECT_EQ(0, allocator.live_blocks);
}

TEST_F(ResourcePoolTest, RefusedMemoryGivesNullOrBadAlloc) {
    ResourcePool pool(allocator);
    allocator.refuse = true;
    EXPECT_EQ(nullptr, pool.createp<int>());
    try {
        pool.crcprintf("%d", 1);
        FAIL() << "no exception";
    } catch (BadAllocException& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("_mempool["));
    }
    allocator.refuse = false;
    EXPECT_EQ(0, allocator.live_blocks);
}

TEST_F(ResourcePoolTest, FormattingRetriesWithExactSize) {
    ResourcePool pool(allocator);
    const std::string text(100, 'q');
    const size_t before = allocator.requests.size();
    const char* result = pool.crcprintf("%s", text.c_str());
    EXPECT_EQ(text, result);
    std::vector<size_t> text_blocks;
    for (size_t i = before; i < allocator.requests.size(); ++i) {
        if (allocator.requests[i] < 200) {
            text_blocks.push_back(allocator.requests[i]);
        }
    }
    EXPECT_EQ((std::vector<size_t>{61, 101}), text_blocks);
    EXPECT_STREQ("7%", pool.crcprintf_hint(1, "%d%%", 7));
}

TEST_F(ResourcePoolTest, RejectedFormatLeavesNoRecord) {
    ResourcePool pool(allocator);
    // In the "C" locale a non-ASCII wide character cannot be converted, so the formatter fails.
    const wchar_t wide[] = {0xE9, 0};
    try {
        pool.crcprintf("%ls", wide);
        FAIL() << "no exception";
    } catch (BadFormatStringException& e) {
        EXPECT_STREQ("format:%ls", e.what());
    }
    EXPECT_EQ(0, allocator.live_blocks);
}

TEST_F(ResourcePoolTest, ClonesAndAttachedArrays) {
    ResourcePool pool(allocator);
    EXPECT_STREQ("abc", pool.clone_cstring("abc"));
    EXPECT_STREQ("ab", pool.clone_cstring("abcdef", 2));
    int numbers[2] = {1, 2};
    int* copy = static_cast<int*>(pool.clone_raw(numbers, sizeof(numbers)));
    EXPECT_EQ(2, copy[1]);
    EXPECT_THROW(pool.clone_cstring(nullptr), NullPointerException);
    static int destroyed_bytes;
    destroyed_bytes = 0;
    pool.attach_array(numbers, numbers + 2, [](void* begin, void* end) {
        destroyed_bytes = static_cast<int>(static_cast<char*>(end) - static_cast<char*>(begin));
    });
    pool.reset();
    EXPECT_EQ(static_cast<int>(sizeof(numbers)), destroyed_bytes);
    EXPECT_EQ(0, allocator.live_blocks);
}

}  // namespace
}  // namespace zsl
