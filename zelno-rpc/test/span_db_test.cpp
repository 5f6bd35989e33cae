// The span database on its own: keys, records of traces, purging, listing and retirement, against
// a database in a temporary directory.

#include "zelno-rpc/span_db.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "base/clock.h"
#include "zelno-rpc/span.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class SpanDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/span_db_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        _root = tmpl;
        _saved_dir = FLAGS_rpcz_database_dir;
        FLAGS_rpcz_database_dir = _root + "/rpcz";
        _db = SpanDB::Open();
        ASSERT_NE(nullptr, _db);
        ResetSpanDB(_db);
    }
    void TearDown() override {
        ResetSpanDB(nullptr);
        FLAGS_rpcz_database_dir = _saved_dir;
        system(("rm -rf '" + _root + "'").c_str());
    }

    // Stores a server span that started at start_us and took latency_us.
    void Store(uint64_t trace_id, uint64_t span_id, int64_t start_us, int64_t latency_us = 10,
               uint64_t log_id = 0) {
        Span* span = Span::CreateServerSpan("svc.Method", trace_id, span_id, 0, 0);
        ASSERT_NE(nullptr, span);
        span->set_received_us(start_us);
        span->set_sent_us(start_us + latency_us);
        span->set_log_id(log_id);
        std::string buf;
        ASSERT_TRUE(_db->Index(span, &buf).ok());
        span->destroy();
    }
    std::vector<int64_t> ListedStarts(int64_t start, size_t max_scan, SpanFilter* filter = nullptr) {
        std::deque<BriefSpan> out;
        ListSpans(start, max_scan, &out, filter);
        std::vector<int64_t> starts;
        for (const BriefSpan& b : out) {
            starts.push_back(b.start_real_us());
        }
        return starts;
    }
    int CountTimeKeys() {
        std::unique_ptr<leveldb::Iterator> it(_db->time_db()->NewIterator(leveldb::ReadOptions()));
        int n = 0;
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            ++n;
        }
        return n;
    }

    std::string _root;
    std::string _saved_dir;
    SpanDB* _db = nullptr;
};

TEST_F(SpanDBTest, OpeningMakesADatedPrivateDirectory) {
    const std::string dir = _db->dir();
    const std::string name = dir.substr(dir.rfind('/') + 1);
    // YYYYmmdd.HHMMSS.pid
    ASSERT_EQ(16u + std::to_string(getpid()).size(), name.size()) << name;
    EXPECT_EQ('.', name[8]);
    EXPECT_EQ("." + std::to_string(getpid()), name.substr(15));
    EXPECT_TRUE(Exists(dir + "/id.db"));
    EXPECT_TRUE(Exists(dir + "/time.db"));
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(SpanDBTest, TimeKeysNeverRepeatAndListingGoesBackwards) {
    // Ahead of every key stored so far in this process, so the starts are the keys.
    const int64_t t = base::gettimeofday_us() + 10 * 86400 * 1000000LL;
    Store(1, 1, t - 2);
    Store(1, 2, t - 1);
    Store(1, 3, t);
    Store(1, 4, t + 1);
    EXPECT_EQ((std::vector<int64_t>{t, t - 1, t - 2}), ListedStarts(t, 3));
    EXPECT_EQ((std::vector<int64_t>{t, t - 1}), ListedStarts(t, 2));
    EXPECT_EQ((std::vector<int64_t>{t + 1, t, t - 1, t - 2}), ListedStarts(t + 100, 10));
    EXPECT_TRUE(ListedStarts(t - 3, 10).empty());

    // Same start, and an older start: both get the next key, so nothing is overwritten.
    Store(2, 1, t + 1);
    Store(2, 2, t - 50);
    EXPECT_EQ(6, CountTimeKeys());
}

TEST_F(SpanDBTest, FilterBoundsTheScanNotTheResult) {
    const int64_t t = base::gettimeofday_us() + 20 * 86400 * 1000000LL;
    for (int i = 0; i < 150; ++i) {
        Store(3, 100 + i, t + i, 10, i % 2);
    }
    struct RejectAll : SpanFilter {
        int seen = 0;
        bool Keep(const BriefSpan&) override {
            ++seen;
            return false;
        }
    } reject;
    EXPECT_TRUE(ListedStarts(t + 1000, 100, &reject).empty());
    EXPECT_EQ(100, reject.seen);
    struct OddLogIds : SpanFilter {
        bool Keep(const BriefSpan& b) override { return b.log_id() == 1; }
    } odd;
    EXPECT_EQ(5u, ListedStarts(t + 1000, 10, &odd).size());
}

TEST_F(SpanDBTest, TraceHoldsItsServerSpansWithTheirClientSpansInOrder) {
    struct Ids {
        uint64_t client_a;
        uint64_t client_b;
    } ids{0, 0};
    SpanDB* db = _db;
    zthread_t tid;
    struct Arg {
        SpanDB* db;
        Ids* ids;
    } arg{db, &ids};
    ASSERT_EQ(0, zthread_start_background(
                     &tid, nullptr,
                     [](void* p) -> void* {
                         Arg* a = static_cast<Arg*>(p);
                         Span* server = Span::CreateServerSpan("svc.Outer", 0x1f, 9, 0, 0);
                         server->set_received_us(base::gettimeofday_us());
                         server->AsParent();
                         Span* first = Span::CreateClientSpan("dep.A", 0);
                         Span* second = Span::CreateClientSpan("dep.B", 0);
                         a->ids->client_a = first->span_id();
                         a->ids->client_b = second->span_id();
                         Span::Submit(first, base::cpuwide_time_us());
                         Span::Submit(second, base::cpuwide_time_us());
                         std::string buf;
                         EXPECT_TRUE(a->db->Index(server, &buf).ok());
                         Span::ClearParent(server);
                         server->destroy();
                         return nullptr;
                     },
                     &arg));
    zthread_join(tid, nullptr);
    Store(0x1f, 5, base::gettimeofday_us());
    Store(0x20, 1, base::gettimeofday_us());

    std::deque<RpczSpan> trace;
    FindSpans(0x1f, &trace);
    ASSERT_EQ(2u, trace.size());
    EXPECT_EQ(5u, trace[0].span_id());
    EXPECT_EQ(9u, trace[1].span_id());
    ASSERT_EQ(2, trace[1].client_spans_size());
    EXPECT_EQ("dep.A", trace[1].client_spans(0).full_method_name());
    EXPECT_EQ("dep.B", trace[1].client_spans(1).full_method_name());

    RpczSpan one;
    EXPECT_EQ(0, FindSpan(0x1f, 9, &one));
    EXPECT_EQ("svc.Outer", one.full_method_name());
    // A client span lives only inside its server span's record.
    EXPECT_EQ(-1, FindSpan(0x1f, ids.client_a, &one));
    EXPECT_EQ(-1, FindSpan(0x1f, ids.client_b, &one));
}

TEST_F(SpanDBTest, PurgeRemovesOldSpansFromBothDatabases) {
    // Ahead of every key stored so far in this process, so the starts are the keys.
    const int64_t purge_time = base::gettimeofday_us() + 40 * 86400 * 1000000LL;
    Store(7, 1, purge_time - 61 * 1000000L);
    Store(7, 2, purge_time - 59 * 1000000L);
    ASSERT_TRUE(_db->RemoveSpansBefore(purge_time - 60 * 1000000L).ok());
    RpczSpan span;
    EXPECT_EQ(-1, FindSpan(7, 1, &span));
    EXPECT_EQ(0, FindSpan(7, 2, &span));
    EXPECT_EQ(1, CountTimeKeys());
}

TEST_F(SpanDBTest, StatisticsNameBothDatabases) {
    Store(8, 1, base::gettimeofday_us());
    std::ostringstream os;
    DescribeSpanDB(os);
    EXPECT_NE(std::string::npos, os.str().find("[ " + _db->dir() + "/id.db ]")) << os.str();
    EXPECT_NE(std::string::npos, os.str().find("[ " + _db->dir() + "/time.db ]"));
    ResetSpanDB(nullptr);
    std::ostringstream none;
    DescribeSpanDB(none);
    EXPECT_EQ("", none.str());
}

TEST_F(SpanDBTest, RetiringDeletesTheDatabaseWithItsDirectory) {
    const std::string dir = _db->dir();
    Store(9, 1, base::gettimeofday_us());
    EXPECT_TRUE(has_span_db());
    RemoveSpanDB();
    EXPECT_FALSE(has_span_db());
    EXPECT_FALSE(Exists(dir));
    RpczSpan span;
    EXPECT_EQ(-1, FindSpan(9, 1, &span));
    // Storing has ended for good: a span dumped now opens nothing.
    Span* late = Span::CreateServerSpan("svc.Late", 10, 1, 0, 0);
    StoreSpan(late);
    late->destroy();
    EXPECT_FALSE(has_span_db());
}

TEST(SpanDBOpenTest, FailedOpeningsLeaveNothingAndAreTriedAgain) {
    const std::string saved = FLAGS_rpcz_database_dir;
    FLAGS_rpcz_database_dir = "/proc/self/no_such_place";
    for (int i = 0; i < 2; ++i) {
        Span* span = Span::CreateServerSpan("svc.M", 11, 1 + i, 0, 0);
        StoreSpan(span);
        span->destroy();
        EXPECT_FALSE(has_span_db());
    }
    FLAGS_rpcz_database_dir = saved;
}

TEST(SpanDBOpenTest, KeepSecondsMustBePositive) {
    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption("rpcz_keep_span_seconds", "0").empty());
    EXPECT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption("rpcz_keep_span_seconds", "60").empty());
    GFLAGS_NAMESPACE::SetCommandLineOption("rpcz_keep_span_seconds", "3600");
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
