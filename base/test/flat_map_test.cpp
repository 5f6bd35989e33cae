#include "base/containers/flat_map.h"

#include <stdint.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/containers/case_ignored_flat_map.h"
#include "base/test/log_capture.h"

namespace base {
namespace {

typedef FlatMap<int, int> IntMap;

// Keys in iteration order.
template <typename Map>
std::vector<typename Map::key_type> Keys(const Map& map) {
    std::vector<typename Map::key_type> keys;
    for (typename Map::const_iterator it = map.begin(); it != map.end(); ++it) {
        keys.push_back(it->first);
    }
    return keys;
}

TEST(FlatMapTest, InitRoundsBucketCountsAndChecksArguments) {
    struct Case {
        size_t asked;
        size_t expected;
    } cases[] = {{29, 32}, {32, 32}, {33, 64}, {1, 1}, {0, 1}, {2, 2}, {3, 4}};
    for (const Case& c : cases) {
        IntMap map;
        ASSERT_EQ(0, map.init(c.asked, 80)) << c.asked;
        EXPECT_EQ(c.expected, map.bucket_count()) << c.asked;
        EXPECT_TRUE(map.initialized());
    }

    LogCapture log;
    for (unsigned int load_factor : {9u, 101u, 0u}) {
        IntMap map;
        EXPECT_EQ(-1, map.init(8, load_factor));
        EXPECT_FALSE(map.initialized());
        EXPECT_TRUE(log.contains("Invalid load_factor=" + std::to_string(load_factor)));
    }
    for (unsigned int load_factor : {10u, 100u}) {
        IntMap map;
        EXPECT_EQ(0, map.init(8, load_factor));
        EXPECT_EQ(load_factor, map.load_factor());
    }
    IntMap map;
    ASSERT_EQ(0, map.init(8, 80));
    EXPECT_EQ(-1, map.init(64, 80));
    EXPECT_TRUE(log.contains("Already initialized"));
    EXPECT_EQ(8u, map.bucket_count());
    // Above 2^63 nothing can be allocated.
    IntMap huge;
    EXPECT_EQ(-1, huge.init((size_t(1) << 63) + 1, 80));
    EXPECT_FALSE(huge.initialized());
}

TEST(FlatMapTest, SingleBucketMapWorks) {
    IntMap map;
    ASSERT_EQ(0, map.init(0, 80));
    map[5] = 50;
    map[7] = 70;
    EXPECT_EQ(50, *map.seek(5));
    EXPECT_EQ(70, *map.seek(7));
    EXPECT_EQ(2u, map.size());
}

TEST(FlatMapTest, GrowsOnlyOnCollisionAtLoadFactor) {
    // Integers hash to themselves: key k lands in bucket k & 31.
    IntMap map;
    ASSERT_EQ(0, map.init(32, 80));
    for (int k = 0; k < 25; ++k) {
        map[k] = k;
    }
    map[32] = 32;  // collides with 25 elements: 2500 < 2560, no growth
    EXPECT_EQ(32u, map.bucket_count());
    EXPECT_EQ(26u, map.size());
    map[64] = 64;  // collides with 26 elements: 2600 >= 2560, doubles first
    EXPECT_EQ(64u, map.bucket_count());
    EXPECT_EQ(27u, map.size());
    for (int k : {0, 1, 24, 32, 64}) {
        ASSERT_NE(nullptr, map.seek(k)) << k;
        EXPECT_EQ(k, *map.seek(k));
    }

    // Keys that land in empty buckets never grow the table, however full.
    IntMap full;
    ASSERT_EQ(0, full.init(32, 80));
    for (int k = 0; k < 32; ++k) {
        full[k] = k;
    }
    EXPECT_EQ(32u, full.bucket_count());
    full[0] = 100;  // an existing key is no insertion
    EXPECT_EQ(32u, full.bucket_count());
    full[32] = 32;
    EXPECT_EQ(64u, full.bucket_count());
}

TEST(FlatMapTest, IteratesByBucketThenChainInInsertionOrder) {
    IntMap map;
    ASSERT_EQ(0, map.init(8, 100));
    for (int k : {17, 3, 1, 9, 25, 0}) {
        map[k] = k * 10;
    }
    EXPECT_EQ(std::vector<int>({0, 17, 1, 9, 25, 3}), Keys(map));
    int sum = 0;
    for (IntMap::iterator it = map.begin(); it != map.end(); ++it) {
        sum += it->second;
    }
    EXPECT_EQ(550, sum);

    IntMap uninitialized;
    EXPECT_TRUE(uninitialized.begin() == uninitialized.end());
    IntMap empty;
    ASSERT_EQ(0, empty.init(4, 80));
    EXPECT_TRUE(empty.begin() == empty.end());
}

TEST(FlatMapTest, EraseMovesChainIntoBucket) {
    IntMap map;
    ASSERT_EQ(0, map.init(32, 80));
    map[1] = 10;
    map[33] = 330;
    map[65] = 650;
    map[97] = 970;
    int old = -1;
    EXPECT_EQ(1u, map.erase(1, &old));
    EXPECT_EQ(10, old);
    EXPECT_EQ(std::vector<int>({33, 65, 97}), Keys(map));
    EXPECT_EQ(330, *map.seek(33));
    EXPECT_EQ(nullptr, map.seek(1));

    EXPECT_EQ(1u, map.erase(65, &old));  // middle of the chain
    EXPECT_EQ(650, old);
    EXPECT_EQ(std::vector<int>({33, 97}), Keys(map));

    old = -1;
    EXPECT_EQ(0u, map.erase(2, &old));    // empty bucket
    EXPECT_EQ(0u, map.erase(129, &old));  // occupied bucket, absent key
    EXPECT_EQ(-1, old);
    EXPECT_EQ(2u, map.size());

    EXPECT_EQ(1u, map.erase(33));
    EXPECT_EQ(1u, map.erase(97));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.begin() == map.end());

    IntMap uninitialized;
    EXPECT_EQ(0u, uninitialized.erase(1));
    EXPECT_EQ(nullptr, uninitialized.seek(1));
}

TEST(FlatMapTest, ClearKeepsMapInitialized) {
    IntMap map;
    ASSERT_EQ(0, map.init(16, 80));
    map.clear();
    EXPECT_TRUE(map.initialized());
    for (int k = 0; k < 40; ++k) {
        map[k * 16] = k;  // one long chain
    }
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.initialized());
    EXPECT_TRUE(map.begin() == map.end());
    LogCapture log;
    EXPECT_EQ(-1, map.init(16, 80));
    map[3] = 3;
    EXPECT_EQ(3, *map.seek(3));
    map.clear_and_reset_pool();
    EXPECT_EQ(nullptr, map.seek(3));
}

TEST(FlatMapTest, CopyTakesSourceShapeAndOrder) {
    IntMap source;
    ASSERT_EQ(0, source.init(16, 50));
    for (int k : {5, 21, 37, 2, 18, 9}) {
        source[k] = k + 1;
    }
    IntMap copy;
    copy = source;
    EXPECT_EQ(16u, copy.bucket_count());
    EXPECT_EQ(50u, copy.load_factor());
    EXPECT_EQ(Keys(source), Keys(copy));
    EXPECT_EQ(22, *copy.seek(21));
    copy[21] = 0;
    EXPECT_EQ(22, *source.seek(21));

    // An initialized target with room keeps its array and load factor.
    IntMap roomy;
    ASSERT_EQ(0, roomy.init(64, 80));
    roomy[1000] = 1;
    roomy = source;
    EXPECT_EQ(64u, roomy.bucket_count());
    EXPECT_EQ(80u, roomy.load_factor());
    EXPECT_EQ(6u, roomy.size());
    EXPECT_EQ(nullptr, roomy.seek(1000));
    for (int k : {5, 21, 37, 2, 18, 9}) {
        ASSERT_NE(nullptr, roomy.seek(k));
        EXPECT_EQ(k + 1, *roomy.seek(k));
    }

    // A crowded target takes the source's bucket count but keeps its own load factor.
    IntMap small;
    ASSERT_EQ(0, small.init(2, 90));
    small = source;
    EXPECT_EQ(16u, small.bucket_count());
    EXPECT_EQ(90u, small.load_factor());
    EXPECT_EQ(Keys(source), Keys(small));

    IntMap constructed(source);
    EXPECT_EQ(Keys(source), Keys(constructed));

    copy = copy;
    EXPECT_EQ(6u, copy.size());
}

TEST(FlatMapTest, StringKeysHashAndSearchByAnyStringForm) {
    DefaultHasher<std::string> hash;
    EXPECT_EQ(0u, hash(std::string()));
    EXPECT_EQ(97u, hash("a"));
    EXPECT_EQ(9895u, hash(std::string("ab")));
    EXPECT_EQ(static_cast<size_t>(-128), hash("\x80"));
    EXPECT_EQ(97u * 131 + 98, DefaultHasher<StringPiece>()(StringPiece("ab")));

    FlatMap<std::string, int> map;
    ASSERT_EQ(0, map.init(8, 80));
    map[""] = 1;
    map["ab"] = 2;
    EXPECT_EQ(std::vector<std::string>({"", "ab"}), Keys(map));  // 0 & 7, 9895 & 7 == 7
    EXPECT_EQ(2, *map.seek("ab"));
    EXPECT_EQ(2, *map.seek(StringPiece("abc", 2)));
    EXPECT_EQ(2, *map.seek(std::string("ab")));
    EXPECT_EQ(nullptr, map.seek("AB"));
    EXPECT_EQ(1u, map.erase("ab"));
}

TEST(FlatMapTest, CaseIgnoredMapKeepsFirstSpelling) {
    CaseIgnoredHasher hash;
    EXPECT_EQ(hash("content-type"), hash("Content-Type"));
    EXPECT_EQ(9895u, hash("AB"));
    EXPECT_NE(hash("\xC4"), hash("\xE4"));
    EXPECT_EQ('a', ascii_tolower('A'));
    EXPECT_EQ('\xC4', ascii_tolower('\xC4'));
    EXPECT_EQ('[', ascii_tolower('['));

    CaseIgnoredFlatMap<std::string> headers;
    ASSERT_EQ(0, headers.init(29, 80));
    EXPECT_EQ(32u, headers.bucket_count());
    headers["Content-Type"] = "text/plain";
    headers["content-type"] = "application/json";
    headers["\xC4x"] = "upper";
    headers["\xE4x"] = "lower";
    EXPECT_EQ(3u, headers.size());
    EXPECT_EQ("application/json", *headers.seek("CONTENT-TYPE"));
    EXPECT_EQ("upper", *headers.seek("\xC4X"));
    std::vector<std::string> keys = Keys(headers);
    EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "Content-Type"));
    EXPECT_EQ(keys.end(), std::find(keys.begin(), keys.end(), "content-type"));
}

TEST(FlatMapTest, NodePoolReusesReturnedNodesFirst) {
    typedef SingleThreadedPool<24, 1024, 16> Pool24;
    EXPECT_EQ(42u, Pool24::NITEM);
    EXPECT_EQ(25u, (SingleThreadedPool<40, 1024, 16>::NITEM));
    EXPECT_EQ(14u, (SingleThreadedPool<72, 1024, 16>::NITEM));
    EXPECT_EQ(16u, (SingleThreadedPool<2000, 1024, 16>::NITEM));
    EXPECT_LE(sizeof(Pool24::Block), 1024u);

    Pool24 pool;
    std::vector<void*> nodes;
    for (int i = 0; i < 43; ++i) {
        nodes.push_back(pool.get());
    }
    EXPECT_EQ(84u, pool.count_allocated());
    EXPECT_EQ(43u, pool.count_active());
    pool.back(nodes[3]);
    pool.back(nodes[7]);
    EXPECT_EQ(2u, pool.count_free());
    EXPECT_EQ(nodes[7], pool.get());
    EXPECT_EQ(nodes[3], pool.get());
    EXPECT_EQ(43u, pool.count_active());
    pool.reset();
    EXPECT_EQ(0u, pool.count_allocated());
}

TEST(FlatMapTest, FlatSetHoldsKeysOnly) {
    FlatSet<std::string> set;
    ASSERT_EQ(0, set.init(4));
    set.insert("b");
    set.insert("a");
    set.insert("b");
    EXPECT_EQ(2u, set.size());
    EXPECT_NE(nullptr, set.seek("a"));
    EXPECT_EQ(nullptr, set.seek("c"));
    std::vector<std::string> keys;
    for (FlatSet<std::string>::const_iterator it = set.begin(); it != set.end(); ++it) {
        keys.push_back(*it);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::vector<std::string>({"a", "b"}), keys);
    EXPECT_EQ(1u, set.erase("a"));
    EXPECT_EQ(0u, set.erase("a"));
    FlatSet<std::string> other;
    other.swap(set);
    EXPECT_FALSE(set.initialized());
    EXPECT_EQ(1u, other.size());
}

TEST(FlatMapTest, SparseMapBehavesAlike) {
    FlatMap<int, int, DefaultHasher<int>, DefaultEqualTo<int>, true> map;
    ASSERT_EQ(0, map.init(100, 80));
    for (int k = 0; k < 500; ++k) {
        map[k * 3] = k;
    }
    for (int k = 0; k < 500; k += 2) {
        ASSERT_EQ(1u, map.erase(k * 3));
    }
    EXPECT_EQ(250u, map.size());
    map.clear();
    EXPECT_TRUE(map.empty());
}

// Hashes strings into few distinct values so that chains grow long and split unevenly on growth.
struct FewValuesHasher {
    size_t operator()(const std::string& s) const { return DefaultHasher<std::string>()(s) % 37; }
};
typedef FlatMap<std::string, std::string, FewValuesHasher> ChainedStringMap;

TEST(FlatMapTest, DoublingKeepsTheOrderOfReinsertion) {
    std::mt19937 rng(99);
    ChainedStringMap map;
    ASSERT_EQ(0, map.init(8, 80));
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 40; ++i) {
            map["k" + std::to_string(rng() % 1000)] = std::string(rng() % 30, 'v');
        }
        for (int i = 0; i < 10; ++i) {
            map.erase("k" + std::to_string(rng() % 1000));
        }
        const std::vector<std::pair<std::string, std::string>> before(map.begin(), map.end());
        const size_t doubled = map.bucket_count() * 2;
        ASSERT_TRUE(map.resize(doubled));
        ASSERT_EQ(doubled, map.bucket_count());

        // What inserting the old iteration order into a fresh array of the new size gives.
        ChainedStringMap expected;
        ASSERT_EQ(0, expected.init(doubled, 100));
        for (const auto& element : before) {
            expected[element.first] = element.second;
        }
        const std::vector<std::pair<std::string, std::string>> after(map.begin(), map.end());
        const std::vector<std::pair<std::string, std::string>> wanted(expected.begin(),
                                                                      expected.end());
        ASSERT_EQ(wanted, after) << "round " << round;
        ASSERT_EQ(before.size(), map.size());
        for (const auto& element : before) {
            ASSERT_NE(nullptr, map.seek(element.first));
            ASSERT_EQ(element.second, *map.seek(element.first));
        }
    }
}

TEST(FlatMapTest, PlainKeysAreNotFoundInEmptyBuckets) {
    // Empty buckets of integer and pointer maps hold zeroed storage: a lookup of 0 or null must
    // still miss them, before and after the bucket was used.
    FlatMap<uint64_t, int> numbers;
    ASSERT_EQ(0, numbers.init(4, 80));
    EXPECT_EQ(nullptr, numbers.seek(0));
    numbers[4] = 1;
    EXPECT_EQ(nullptr, numbers.seek(0));
    numbers[0] = 2;
    numbers[8] = 3;
    EXPECT_EQ(2, *numbers.seek(0));
    EXPECT_EQ(1u, numbers.erase(4));
    EXPECT_EQ(1u, numbers.erase(0));
    EXPECT_EQ(nullptr, numbers.seek(0));
    EXPECT_EQ(3, *numbers.seek(8));
    numbers.clear();
    EXPECT_EQ(nullptr, numbers.seek(0));
    EXPECT_EQ(nullptr, numbers.seek(8));
    for (uint64_t k = 1; k <= 100; ++k) {
        numbers[k * 4] = static_cast<int>(k);
    }
    EXPECT_EQ(nullptr, numbers.seek(0));

    FlatMap<const int*, int> pointers;
    ASSERT_EQ(0, pointers.init(2, 80));
    EXPECT_EQ(nullptr, pointers.seek(nullptr));
    int x = 0;
    pointers[&x] = 5;
    EXPECT_EQ(nullptr, pointers.seek(nullptr));
    EXPECT_EQ(5, *pointers.seek(&x));
}

TEST(FlatMapTest, SavedPositionsSurviveChanges) {
    // Integers hash to themselves: in 8 buckets, 1, 9 and 17 chain in bucket 1.
    IntMap map;
    ASSERT_EQ(0, map.init(8, 100));
    for (int k : {1, 9, 17, 3, 5}) {
        map[k] = k;
    }
    IntMap::PositionHint hint;
    auto position_of = [&](int key) {
        IntMap::const_iterator it = map.begin();
        while (it != map.end() && it->first != key) {
            ++it;
        }
        return it;
    };

    map.save_iterator(position_of(9), &hint);
    EXPECT_EQ(9, map.restore_iterator(hint)->first);  // unchanged map
    map.erase(1);                                     // 9 moves into the array
    EXPECT_EQ(9, map.restore_iterator(hint)->first);
    map.save_iterator(position_of(17), &hint);
    map.erase(17);  // gone: back to the start of its bucket
    EXPECT_EQ(9, map.restore_iterator(hint)->first);

    map.save_iterator(position_of(3), &hint);
    EXPECT_TRUE(hint.at_entry);
    map.erase(3);  // an emptied bucket gives the next element
    EXPECT_EQ(5, map.restore_iterator(hint)->first);
    map.save_iterator(position_of(5), &hint);
    map.erase(5);
    EXPECT_TRUE(map.restore_iterator(hint) == map.end());

    map.save_iterator(position_of(9), &hint);
    ASSERT_TRUE(map.resize(16));  // another bucket count: from the start
    EXPECT_TRUE(map.restore_iterator(hint) == map.begin());
    const IntMap& const_map = map;
    EXPECT_TRUE(const_map.restore_iterator(hint) == const_map.begin());
}

// Random operations against std::map, with string values so that element lifetimes are exercised
// (the sanitizer builds check them).
TEST(FlatMapTest, RandomOperationsMatchStdMap) {
    std::mt19937 rng(4242);
    FlatMap<std::string, std::string> map;
    ASSERT_EQ(0, map.init(4, 80));
    std::map<std::string, std::string> reference;
    for (int step = 0; step < 20000; ++step) {
        const std::string key = "key" + std::to_string(rng() % 700);
        switch (rng() % 4) {
        case 0:
        case 1: {
            const std::string value(rng() % 40, static_cast<char>('a' + rng() % 26));
            map[key] = value;
            reference[key] = value;
            break;
        }
        case 2: {
            std::string old = "unchanged";
            const size_t erased = map.erase(key, &old);
            const auto found = reference.find(key);
            ASSERT_EQ(found != reference.end() ? 1u : 0u, erased) << key;
            if (found != reference.end()) {
                ASSERT_EQ(found->second, old);
                reference.erase(found);
            } else {
                ASSERT_EQ("unchanged", old);
            }
            break;
        }
        default: {
            const std::string* value = map.seek(key);
            const auto found = reference.find(key);
            ASSERT_EQ(found != reference.end(), value != nullptr) << key;
            if (value != nullptr) {
                ASSERT_EQ(found->second, *value);
            }
        }
        }
        ASSERT_EQ(reference.size(), map.size());
    }
    std::map<std::string, std::string> iterated(map.begin(), map.end());
    EXPECT_EQ(reference, iterated);
    EXPECT_GE(map.bucket_info().longest_length, 1u);

    FlatMap<std::string, std::string> copy;
    copy = map;
    std::map<std::string, std::string> copied(copy.begin(), copy.end());
    EXPECT_EQ(reference, copied);
    EXPECT_TRUE(map.resize(map.bucket_count() * 4));
    std::map<std::string, std::string> resized(map.begin(), map.end());
    EXPECT_EQ(reference, resized);
    EXPECT_FALSE(map.resize(map.bucket_count()));
}

}  // namespace
}  // namespace base
