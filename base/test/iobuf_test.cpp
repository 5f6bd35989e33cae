#include "base/iobuf.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/logging.h"

namespace {

using base::IOBuf;

// Runs body on a new thread, whose block cache starts empty and is released when it ends.
template <typename Body>
void RunInFreshThread(Body body) {
    std::thread t(body);
    t.join();
}

// Appends text as a block of its own (a user-data block over a malloc'ed copy), so that it never
// merges with its neighbours: a way to build buffers of many references.
void AppendAsOwnBlock(IOBuf* buf, const std::string& text) {
    void* copy = malloc(text.size());
    memcpy(copy, text.data(), text.size());
    ASSERT_EQ(0, buf->append_user_data(copy, text.size(), nullptr));
}

// A buffer holding the pieces, each as its own reference.
IOBuf PiecesAsBuffer(const std::vector<std::string>& pieces) {
    IOBuf buf;
    for (const std::string& piece : pieces) {
        AppendAsOwnBlock(&buf, piece);
    }
    return buf;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(IOBufTest, SmallAppendsShareTheThreadBlock) {
    RunInFreshThread([] {
        const int64_t blocks_before = IOBuf::block_count();
        IOBuf buf;
        ASSERT_EQ(0, buf.append(Repeat('a', 100)));
        ASSERT_EQ(0, buf.append(Repeat('b', 100)));
        EXPECT_EQ(1u, buf.backing_block_num());
        EXPECT_EQ(200u, buf.length());

        // A second buffer of the same thread continues in the same block.
        IOBuf other;
        ASSERT_EQ(0, other.push_back('c'));
        EXPECT_EQ(buf.backing_block(0).data() + 200, other.backing_block(0).data());
        EXPECT_EQ(blocks_before + 1, IOBuf::block_count());
    });
    RunInFreshThread([] {
        const int64_t blocks_before = IOBuf::block_count();
        IOBuf buf;
        ASSERT_EQ(0, buf.append(Repeat('x', IOBuf::DEFAULT_PAYLOAD)));
        ASSERT_EQ(0, buf.append("y"));
        EXPECT_EQ(2u, buf.backing_block_num());
        EXPECT_EQ(IOBuf::DEFAULT_PAYLOAD, buf.backing_block(0).size());
        EXPECT_EQ(blocks_before + 2, IOBuf::block_count());
        EXPECT_EQ(Repeat('x', IOBuf::DEFAULT_PAYLOAD) + "y", buf.to_string());
    });
}

TEST(IOBufTest, ThirdReferenceSwitchesToBigViewAndBack) {
    const int64_t rings_before = IOBuf::new_bigview_count();
    IOBuf buf = PiecesAsBuffer({"a", "b"});
    EXPECT_EQ(rings_before, IOBuf::new_bigview_count());
    AppendAsOwnBlock(&buf, "c");
    EXPECT_EQ(rings_before + 1, IOBuf::new_bigview_count());
    EXPECT_EQ(3u, buf.backing_block_num());
    EXPECT_EQ("abc", buf.to_string());

    EXPECT_EQ(1u, buf.pop_back(1));
    EXPECT_EQ(2u, buf.backing_block_num());
    EXPECT_EQ("ab", buf.to_string());
    // Back in the small view, a third reference needs a new ring again.
    AppendAsOwnBlock(&buf, "d");
    EXPECT_EQ(rings_before + 2, IOBuf::new_bigview_count());

    // 32 slots, then 64, then 128.
    const int64_t rings_mid = IOBuf::new_bigview_count();
    for (int i = 0; i < 97; ++i) {
        AppendAsOwnBlock(&buf, std::string(1, static_cast<char>('A' + i % 26)));
    }
    EXPECT_EQ(100u, buf.backing_block_num());
    EXPECT_EQ(rings_mid + 2, IOBuf::new_bigview_count());
}

TEST(IOBufTest, RingWrapsAroundWithoutGrowing) {
    IOBuf buf;
    std::string model;
    for (int i = 0; i < 30; ++i) {
        const std::string piece = std::to_string(i) + ";";
        AppendAsOwnBlock(&buf, piece);
        model += piece;
    }
    const int64_t rings_before = IOBuf::new_bigview_count();
    for (int i = 30; i < 200; ++i) {
        const size_t first = model.find(';') + 1;
        ASSERT_EQ(first, buf.pop_front(first));
        model.erase(0, first);
        const std::string piece = std::to_string(i) + ";";
        AppendAsOwnBlock(&buf, piece);
        model += piece;
        ASSERT_EQ(30u, buf.backing_block_num());
        ASSERT_EQ(model, buf.to_string()) << i;
        char c = 0;
        ASSERT_TRUE(IOBuf(buf).cut1(&c));
        ASSERT_EQ(model[0], c);
    }
    EXPECT_EQ(rings_before + 170, IOBuf::new_bigview_count());  // the copies above, no growth
}

// Random operations on buffers checked against plain strings after every step. The buffers mix
// shared-block bytes, own blocks, shared references and big views whose rings wrap around.
TEST(IOBufTest, MatchesAStringModelUnderRandomOperations) {
    std::mt19937 rng(20240611);
    auto random_text = [&](size_t max_size) {
        std::string s(rng() % (max_size + 1), '\0');
        for (char& c : s) {
            c = static_cast<char>(rng());
        }
        return s;
    };
    IOBuf bufs[2];
    std::string models[2];
    const int steps = getenv("TOVRA_STRESS") != nullptr ? 200000 : 20000;
    for (int step = 0; step < steps; ++step) {
        const int k = rng() % 2;
        IOBuf& buf = bufs[k];
        IOBuf& other = bufs[1 - k];
        std::string& model = models[k];
        std::string& other_model = models[1 - k];
        switch (rng() % 10) {
        case 0: {
            const std::string s = random_text(20000);
            ASSERT_EQ(0, buf.append(s.data(), s.size()));
            model += s;
            break;
        }
        case 1: {
            const std::string s = random_text(100);
            if (!s.empty()) {
                AppendAsOwnBlock(&buf, s);
                model += s;
            }
            break;
        }
        case 2: {
            const size_t n = rng() % (model.size() + 10);
            EXPECT_EQ(std::min(n, model.size()), buf.pop_front(n));
            model.erase(0, n);
            break;
        }
        case 3: {
            const size_t n = rng() % (model.size() + 10);
            EXPECT_EQ(std::min(n, model.size()), buf.pop_back(n));
            model.resize(model.size() - std::min(n, model.size()));
            break;
        }
        case 4: {
            const size_t n = rng() % (model.size() + 10);
            EXPECT_EQ(std::min(n, model.size()), buf.cutn(&other, n));
            other_model += model.substr(0, n);
            model.erase(0, n);
            break;
        }
        case 5:
            buf.append(other);
            model += other_model;
            break;
        case 6:
            if (rng() % 4 == 0) {
                buf.append(other.movable());
                model += other_model;
                other_model.clear();
            }
            break;
        case 7: {
            char c = 0;
            EXPECT_EQ(!model.empty(), buf.cut1(&c));
            if (!model.empty()) {
                EXPECT_EQ(model[0], c);
                model.erase(0, 1);
            }
            break;
        }
        case 8: {
            const size_t n = rng() % (model.size() + 10);
            std::string out = "keep";
            EXPECT_EQ(std::min(n, model.size()), buf.cutn(&out, n));
            EXPECT_EQ("keep" + model.substr(0, n), out);
            model.erase(0, n);
            break;
        }
        case 9:
            if (rng() % 8 == 0) {
                IOBuf copy(buf);
                other = copy;
                other_model = model;
            }
            break;
        }
        ASSERT_EQ(model.size(), buf.length()) << "step " << step;
        ASSERT_EQ(other_model.size(), other.length()) << "step " << step;
        if (step % 16 == 0 || model.size() < 64) {
            ASSERT_TRUE(buf.equals(model)) << "step " << step;
            ASSERT_TRUE(other.equals(other_model)) << "step " << step;
        }
        if (model.size() > 4000000) {
            buf.clear();
            model.clear();
        }
    }
}

TEST(IOBufTest, CopyAndCutShareBlocksInsteadOfBytes) {
    IOBuf buf = PiecesAsBuffer({"hello", "world", "again"});
    const char* second = buf.backing_block(1).data();

    IOBuf copy(buf);
    EXPECT_EQ(second, copy.backing_block(1).data());

    IOBuf head;
    EXPECT_EQ(7u, buf.cutn(&head, 7));
    EXPECT_EQ("hellowo", head.to_string());
    EXPECT_EQ("rldagain", buf.to_string());
    // The split reference is now shared: head ends where buf starts, in the very same bytes.
    EXPECT_EQ(second, head.backing_block(1).data());
    EXPECT_EQ(second + 2, buf.backing_block(0).data());
    EXPECT_EQ("helloworldagain", copy.to_string());

    IOBuf tail;
    EXPECT_EQ(3u, copy.append_to(&tail, 3, 9));
    EXPECT_EQ("dag", tail.to_string());
    EXPECT_EQ(second + 4, tail.backing_block(0).data());
    EXPECT_EQ(0u, copy.append_to(&tail, 5, copy.length()));
}

// Blocks whose deleter counts how many were freed, so that a count touched by a move shows up as
// an early or missing release.
// Collects what the buffer logs while it lives.
class CapturedLog {
public:
    CapturedLog() : _previous(logging::SetLogSink(&_sink)) {}
    ~CapturedLog() { logging::SetLogSink(_previous); }
    const std::string& text() const { return _sink; }

private:
    logging::StringSink _sink;
    logging::LogSink* _previous;
};

TEST(IOBufTest, AssignIntoLostReservedBytesLogsWithAStackTrace) {
    for (bool print_stack_on_check : {true, false}) {
        gflags::FlagSaver saver;
        logging::FLAGS_print_stack_on_check = print_stack_on_check;
        CapturedLog log;
        IOBuf buf;
        ASSERT_EQ(0, buf.append("head"));
        const IOBuf::Area area = buf.reserve(100);
        buf.pop_back(60);  // the area now reaches past the end
        EXPECT_EQ(-1, buf.unsafe_assign(area, std::string(100, 'w').data()));
        EXPECT_EQ("head" + std::string(40, 'w'), buf.to_string());
        EXPECT_NE(std::string::npos, log.text().find("Check failed: false. IOBuf(44, nref=1) is shorter than what we reserved(ref=0 off=4 size=100), this assignment probably corrupted something..."))
            << log.text();
        EXPECT_NE(std::string::npos, log.text().find("\n#0 0x")) << log.text();
    }
}

std::atomic<int> g_deleted{0};
void CountingDeleter(void* data) {
    ++g_deleted;
    free(data);
}
void AppendCounted(IOBuf* buf, const std::string& text) {
    void* copy = malloc(text.size());
    memcpy(copy, text.data(), text.size());
    ASSERT_EQ(0, buf->append_user_data(copy, text.size(), CountingDeleter));
}

TEST(IOBufTest, MovableAppendTakesReferencesWithoutTouchingCounts) {
    g_deleted = 0;
    IOBuf source;
    for (const char* piece : {"a", "b", "c", "d"}) {
        AppendCounted(&source, piece);
    }
    IOBuf empty_target;
    empty_target.append(source.movable());  // swaps
    EXPECT_TRUE(source.empty());
    EXPECT_EQ("abcd", empty_target.to_string());

    IOBuf target;
    AppendCounted(&target, "x");
    target.append(empty_target.movable());  // moves the references one by one
    EXPECT_TRUE(empty_target.empty());
    EXPECT_EQ(0u, empty_target.backing_block_num());
    EXPECT_EQ("xabcd", target.to_string());

    IOBuf moved(target.movable());
    EXPECT_TRUE(target.empty());
    IOBuf assigned;
    assigned = moved.movable();
    source.clear();
    empty_target.clear();
    moved.clear();
    EXPECT_EQ(0, g_deleted.load());
    EXPECT_EQ("xabcd", assigned.to_string());
    assigned.clear();
    EXPECT_EQ(5, g_deleted.load());
}

TEST(IOBufTest, CutUntilDelimiters) {
    struct Case {
        std::vector<std::string> pieces;
        std::string delim;
        int rc;
        std::string out;
        std::string rest;
    };
    const Case cases[] = {
        {{"ab\r\ncd"}, "\r\n", 0, "ab", "cd"},
        {{"ab\r"}, "\r\n", -1, "", "ab\r"},
        {{"ab\r", "\ncd"}, "\r\n", 0, "ab", "cd"},  // across references
        {{"\r\n"}, "\r\n", 0, "", ""},
        {{"x\x80", "\xff", "y"}, "\x80\xff", 0, "x", "y"},
        {{"x\x80\xfe"}, "\x80\xff", -1, "", "x\x80\xfe"},
        {{"key: value"}, ":", 0, "key", " value"},
        {{"no colon"}, ":", -1, "", "no colon"},
        {{"12345678", "9abcdefgh"}, "23456789", 0, "1", "abcdefgh"},
        {{"123456789x"}, "123456789", -1, "", "123456789x"},  // longer than 8 bytes
        {{"a"}, "ab", -1, "", "a"},
        {{"aab", "aab"}, "ab", 0, "a", "aab"},
    };
    for (const Case& c : cases) {
        IOBuf buf = PiecesAsBuffer(c.pieces);
        IOBuf out;
        EXPECT_EQ(c.rc, buf.cut_until(&out, c.delim)) << c.delim;
        EXPECT_EQ(c.out, out.to_string()) << c.delim;
        EXPECT_EQ(c.rest, buf.to_string()) << c.delim;
        IOBuf buf2 = PiecesAsBuffer(c.pieces);
        IOBuf out2;
        EXPECT_EQ(c.rc, buf2.cut_until(&out2, c.delim.c_str())) << c.delim;
    }
}

TEST(IOBufTest, CopyOutHonoursPositionAndCount) {
    const IOBuf buf = PiecesAsBuffer({"0123", "4567", "89"});
    struct Case {
        size_t n;
        size_t pos;
        std::string expected;
    };
    const Case cases[] = {
        {3, 0, "012"}, {5, 2, "23456"}, {100, 7, "789"}, {(size_t)-1, 4, "456789"},
        {0, 3, ""},    {4, 9, "9"},
    };
    for (const Case& c : cases) {
        std::string s = "old";
        EXPECT_EQ(c.expected.size(), buf.copy_to(&s, c.n, c.pos));
        EXPECT_EQ(c.expected, s);
        std::string appended = "old";
        EXPECT_EQ(c.expected.size(), buf.append_to(&appended, c.n, c.pos));
        EXPECT_EQ("old" + c.expected, appended);
        char cstr[16];
        EXPECT_EQ(c.expected.size(), buf.copy_to_cstr(cstr, c.n, c.pos));
        EXPECT_STREQ(c.expected.c_str(), cstr);
        IOBuf part = PiecesAsBuffer({"stale"});
        EXPECT_EQ(c.expected.size(), buf.copy_to(&part, c.n, c.pos));
        EXPECT_EQ(c.expected, part.to_string());
    }
    std::string untouched = "old";
    EXPECT_EQ(0u, buf.copy_to(&untouched, 5, buf.length()));
    EXPECT_EQ(0u, buf.append_to(&untouched, 5, buf.length() + 1));
    EXPECT_EQ("old", untouched);
}

TEST(IOBufTest, FetchPointsIntoTheFirstBlockOrCopies) {
    const IOBuf buf = PiecesAsBuffer({"abcd", "efgh"});
    char aux[8];
    EXPECT_EQ(buf.backing_block(0).data(), buf.fetch(aux, 4));
    const void* spanning = buf.fetch(aux, 6);
    EXPECT_EQ(aux, spanning);
    EXPECT_EQ(0, memcmp(aux, "abcdef", 6));
    EXPECT_EQ(nullptr, buf.fetch(aux, 0));
    EXPECT_EQ(nullptr, buf.fetch(aux, 9));
    EXPECT_EQ('a', *static_cast<const char*>(buf.fetch1()));
    EXPECT_EQ(nullptr, IOBuf().fetch1());
}

TEST(IOBufTest, EqualsComparesAcrossDifferentSplits) {
    const IOBuf a = PiecesAsBuffer({"ab", "cdef", "g"});
    const IOBuf b = PiecesAsBuffer({"abc", "d", "efg"});
    const IOBuf c = PiecesAsBuffer({"abc", "d", "efh"});
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(c));
    EXPECT_FALSE(a.equals(PiecesAsBuffer({"abcdef"})));
    EXPECT_TRUE(a == base::StringPiece("abcdefg"));
    EXPECT_TRUE(a != base::StringPiece("abcdefG"));
    std::ostringstream os;
    os << a;
    EXPECT_EQ("abcdefg", os.str());
}

TEST(IOBufTest, ResizeAndAppendv) {
    IOBuf buf;
    ASSERT_EQ(0, buf.resize(5, 'z'));
    EXPECT_EQ("zzzzz", buf.to_string());
    ASSERT_EQ(0, buf.resize(2));
    EXPECT_EQ("zz", buf.to_string());
    ASSERT_EQ(0, buf.resize(4));
    EXPECT_EQ(std::string("zz\0\0", 4), buf.to_string());

    RunInFreshThread([] {
        // Vectors that fill one block and spill into the next give one reference per block.
        const std::string big = Repeat('p', 8000);
        const std::string mid = Repeat('q', 300);
        const base::const_iovec vec[] = {{"head", 4}, {big.data(), big.size()}, {mid.data(), mid.size()}};
        IOBuf buf;
        ASSERT_EQ(0, buf.appendv(vec, 3));
        EXPECT_EQ(2u, buf.backing_block_num());
        EXPECT_EQ("head" + big + mid, buf.to_string());
        EXPECT_EQ(0, buf.appendv(vec, 0));
    });
}

TEST(IOBufTest, ReserveThenAssignFillsExactlyTheReservedBytes) {
    RunInFreshThread([] {
        IOBuf buf;
        ASSERT_EQ(0, buf.append("head"));
        const IOBuf::Area small = buf.reserve(10);
        ASSERT_NE(IOBuf::INVALID_AREA, small);
        ASSERT_EQ(0, buf.append("mid"));
        const IOBuf::Area big = buf.reserve(10000);  // crosses into a second block
        ASSERT_NE(IOBuf::INVALID_AREA, big);
        ASSERT_EQ(0, buf.append("tail"));

        const std::string big_text = Repeat('B', 10000);
        EXPECT_EQ(0, buf.unsafe_assign(big, big_text.data()));
        EXPECT_EQ(0, buf.unsafe_assign(small, "0123456789"));
        EXPECT_EQ("head0123456789mid" + big_text + "tail", buf.to_string());

        EXPECT_EQ(IOBuf::INVALID_AREA, buf.reserve(0));
        EXPECT_EQ(-1, buf.unsafe_assign(IOBuf::INVALID_AREA, "x"));
        EXPECT_EQ(-1, buf.unsafe_assign(small, nullptr));
    });
}

TEST(IOBufTest, UserDataDeleterRunsOnceWhenTheLastShareGoes) {
    g_deleted = 0;
    const int64_t blocks_before = IOBuf::block_count();
    IOBuf* first = new IOBuf;
    void* data = malloc(6);
    memcpy(data, "public", 6);
    ASSERT_EQ(0, first->append_user_data(data, 6, CountingDeleter));
    EXPECT_EQ(blocks_before, IOBuf::block_count());  // user data is not counted
    EXPECT_EQ(data, first->backing_block(0).data());

    IOBuf shared(*first);
    IOBuf cut;
    shared.cutn(&cut, 3);
    delete first;
    EXPECT_EQ(0, g_deleted.load());
    std::thread t([moved = IOBuf(cut.movable())]() mutable { moved.clear(); });
    t.join();
    EXPECT_EQ(0, g_deleted.load());
    EXPECT_EQ("lic", shared.to_string());
    shared.clear();
    EXPECT_EQ(1, g_deleted.load());

    // No bytes: nothing could hold the block, so it goes at once.
    IOBuf nothing;
    ASSERT_EQ(0, nothing.append_user_data(malloc(1), 0, CountingDeleter));
    EXPECT_EQ(2, g_deleted.load());
    EXPECT_TRUE(nothing.empty());
}

// The block cache of each thread goes away with the thread, whatever the thread did with blocks.
TEST(IOBufTest, BlocksReturnToBaselineAfterThreadsExit) {
    const int64_t baseline = IOBuf::block_count();
    const int nthread = getenv("TOVRA_STRESS") != nullptr ? 200 : 24;
    std::vector<IOBuf> results(nthread);
    std::vector<std::thread> threads;
    for (int i = 0; i < nthread; ++i) {
        threads.emplace_back([i, &results] {
            IOBuf buf;
            for (int k = 0; k < 100 + i * 37; ++k) {
                buf.append("some small message ");
            }
            IOBuf kept;
            buf.cutn(&kept, buf.length() / 2);
            // Partly filled blocks handed back to the cache, as portals and streams do.
            for (int k = 0; k < 3; ++k) {
                IOBuf::Block* b = base::iobuf::acquire_tls_block();
                base::iobuf::release_tls_block(b);
            }
            results[i] = kept;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_GT(IOBuf::block_count(), baseline);
    for (int i = 0; i < nthread; ++i) {
        EXPECT_EQ(static_cast<size_t>((100 + i * 37) * 19 / 2), results[i].length());
    }
    results.clear();
    EXPECT_EQ(baseline, IOBuf::block_count());
}

TEST(IOBufTest, ThreadCacheKeepsAtMostEightBlocks) {
    RunInFreshThread([] {
        std::vector<IOBuf::Block*> blocks;
        for (int i = 0; i < 10; ++i) {
            blocks.push_back(base::iobuf::acquire_tls_block());
            ASSERT_NE(nullptr, blocks.back());
        }
        EXPECT_EQ(0, base::iobuf::get_tls_block_count());
        const int64_t hits_before = IOBuf::block_count_hit_tls_threshold();
        const int64_t blocks_before = IOBuf::block_count();
        for (IOBuf::Block* b : blocks) {
            base::iobuf::release_tls_block(b);
        }
        EXPECT_EQ(IOBuf::MAX_BLOCKS_PER_THREAD, base::iobuf::get_tls_block_count());
        EXPECT_EQ(hits_before + 2, IOBuf::block_count_hit_tls_threshold());
        EXPECT_EQ(blocks_before - 2, IOBuf::block_count());
        // The last block handed back is the shared block now.
        EXPECT_EQ(blocks[7], base::iobuf::get_tls_block_head());
        EXPECT_EQ(1, base::iobuf::block_shared_count(blocks[7]));
    });
}

TEST(IOBufTest, AllocationFailureFailsAppends) {
    RunInFreshThread([] {
        base::iobuf::blockmem_allocate = [](size_t) -> void* { return nullptr; };
        IOBuf buf;
        EXPECT_EQ(-1, buf.append("hello, world"));
        EXPECT_EQ(-1, buf.push_back('x'));
        EXPECT_EQ(nullptr, base::iobuf::acquire_tls_block());
        char keep[] = "kept";
        EXPECT_EQ(-1, buf.append_user_data(keep, 4, [](void*) {}));
        base::iobuf::reset_blockmem_allocate_and_deallocate();
        EXPECT_TRUE(buf.empty());
        EXPECT_EQ(0, buf.append("hello"));
        EXPECT_EQ("hello", buf.to_string());
    });
}

TEST(IOBufTest, PrintedAsBinaryEscapes) {
    struct Case {
        std::string input;
        std::string printed;
    };
    const Case cases[] = {
        {std::string("a\0b", 3), "a\\00b"},
        {"back\\slash", "back\\\\slash"},
        {"\b\t\n\r", "\\b\\t\\n\\r"},
        {"\x7f\x80\xff", "\\7F\\80\\FF"},
        {"plain text 123", "plain text 123"},
    };
    for (const Case& c : cases) {
        std::ostringstream from_string;
        from_string << base::PrintedAsBinary(c.input);
        EXPECT_EQ(c.printed, from_string.str());
        IOBuf buf = PiecesAsBuffer({c.input.substr(0, 1), c.input.substr(1)});
        std::ostringstream from_buf;
        from_buf << base::PrintedAsBinary(buf);
        EXPECT_EQ(c.printed, from_buf.str());
    }
    const std::string long_text = Repeat('z', 100);
    std::ostringstream os;
    os << base::PrintedAsBinary(long_text);
    EXPECT_EQ(Repeat('z', 64) + "...<skipping 36 bytes>", os.str());
    // More escapes than the staging buffer holds at once.
    std::ostringstream escaped;
    escaped << base::PrintedAsBinary(PiecesAsBuffer({Repeat('\x01', 300)}), 300);
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        expected += "\\01";
    }
    EXPECT_EQ(expected, escaped.str());
}

}  // namespace
