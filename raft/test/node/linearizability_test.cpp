// The checker itself, on histories whose verdict is known.

#include <gtest/gtest.h>

#include "raft/test/support/linearizability.h"

namespace raft {
namespace testing {
namespace {

KvOperation put(int client, const std::string& key, const std::string& value, int64_t invoke,
                int64_t ret) {
    KvOperation op;
    op.client = client;
    op.kind = KvOperation::PUT;
    op.key = key;
    op.value = value;
    op.invoke_us = invoke;
    op.return_us = ret;
    op.completed = ret >= 0;
    return op;
}

KvOperation get(int client, const std::string& key, const std::string& output, int64_t invoke,
                int64_t ret) {
    KvOperation op;
    op.client = client;
    op.kind = KvOperation::GET;
    op.key = key;
    op.output = output;
    op.invoke_us = invoke;
    op.return_us = ret;
    op.completed = ret >= 0;
    return op;
}

KvOperation cas(int client, const std::string& key, const std::string& expected,
                const std::string& value, bool swapped, int64_t invoke, int64_t ret) {
    KvOperation op;
    op.client = client;
    op.kind = KvOperation::CAS;
    op.key = key;
    op.expected = expected;
    op.value = value;
    op.output = swapped ? "1" : "0";
    op.invoke_us = invoke;
    op.return_us = ret;
    op.completed = ret >= 0;
    return op;
}

TEST(LinearizabilityTest, Verdicts) {
    struct Case {
        const char* name;
        std::vector<KvOperation> history;
        bool is_linearizable;
    };
    const Case cases[] = {
        {"sequential", {put(1, "k", "a", 0, 10), get(2, "k", "a", 20, 30)}, true},
        {"read of a key never written", {get(1, "k", "", 0, 10)}, true},
        {"concurrent read sees either value",
         {put(1, "k", "a", 0, 10), put(1, "k", "b", 20, 40), get(2, "k", "a", 25, 35),
          get(3, "k", "b", 26, 36)},
         true},
        {"stale read after the write returned",
         {put(1, "k", "a", 0, 10), put(1, "k", "b", 20, 30), get(2, "k", "a", 40, 50)},
         false},
        {"lost write",
         {put(1, "k", "a", 0, 10), get(2, "k", "", 20, 30)},
         false},
        {"a write whose answer was lost may have happened",
         {put(1, "k", "a", 0, -1), get(2, "k", "a", 20, 30), get(2, "k", "a", 40, 50)},
         true},
        {"or not",
         {put(1, "k", "a", 0, -1), get(2, "k", "", 20, 30)},
         true},
        {"but not both ways",
         {put(1, "k", "a", 0, -1), get(2, "k", "a", 20, 30), get(2, "k", "", 40, 50)},
         false},
        {"compare-and-set",
         {put(1, "k", "a", 0, 10), cas(2, "k", "a", "b", true, 20, 30),
          cas(3, "k", "a", "c", false, 40, 50), get(1, "k", "b", 60, 70)},
         true},
        {"two winners of one compare-and-set",
         {put(1, "k", "a", 0, 10), cas(2, "k", "a", "b", true, 20, 30),
          cas(3, "k", "a", "c", true, 20, 30)},
         false},
        {"an unknown write of a value nobody reads explains a failed compare-and-set",
         {put(1, "k", "a", 0, 10), put(2, "k", "z", 15, -1), cas(3, "k", "a", "b", false, 20, 30)},
         true},
        {"without it the compare-and-set must swap",
         {put(1, "k", "a", 0, 10), cas(3, "k", "a", "b", false, 20, 30)},
         false},
        {"keys are independent",
         {put(1, "x", "1", 0, 10), put(2, "y", "2", 0, 10), get(3, "x", "1", 20, 30),
          get(3, "y", "2", 20, 30)},
         true},
    };
    for (const Case& c : cases) {
        const LinearizabilityResult result = check_linearizable(c.history);
        EXPECT_EQ(c.is_linearizable, result.is_linearizable) << c.name << "\n"
                                                             << result.explanation;
        EXPECT_TRUE(result.is_conclusive) << c.name;
    }
}

// A long run of a faulty cluster leaves many writes whose outcome is unknown, open forever: the
// search must still end with a verdict, and still find a stale read at the end of it.
TEST(LinearizabilityTest, ManyUnknownWritesStillGiveAVerdict) {
    for (const bool is_stale : {false, true}) {
        std::vector<KvOperation> history;
        int64_t now = 0;
        for (int i = 0; i < 3000; ++i) {
            const std::string value = std::to_string(i);
            if (i % 3 == 0) {
                history.push_back(put(1 + i % 4, "k", value + "?", now, -1));
            }
            history.push_back(put(1 + i % 4, "k", value, now, now + 5));
            history.push_back(get(1 + (i + 1) % 4, "k", value, now + 6, now + 9));
            history.push_back(cas(1 + (i + 2) % 4, "k", "x", "y", false, now + 6, now + 9));
            now += 10;
        }
        history.push_back(get(1, "k", is_stale ? "2998" : "2999", now, now + 5));
        const LinearizabilityResult result = check_linearizable(history);
        EXPECT_TRUE(result.is_conclusive) << result.explanation;
        EXPECT_EQ(!is_stale, result.is_linearizable);
    }
}

}  // namespace
}  // namespace testing
}  // namespace raft
