#include "metaserver/zobs_double_check.h"

#include <errno.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/test/objectstore_test_support.h"
#include "common/zthread_runner.h"
#include "common/objectstore/zobs_man.h"
#include "metaserver/zobs_object_attr.h"
#include "proto/error_codes.h"
#include "zthread/id.h"

namespace tovrafs {
namespace {

TEST(PathOrderTest, DepthThenBytes) {
    std::vector<std::string> names{"p/b/", "p/a", "p/a/x", "p/b"};
    std::sort(names.begin(), names.end(), PathDepthIncreaseOrder());
    EXPECT_EQ((std::vector<std::string>{"p/a", "p/b", "p/a/x", "p/b/"}), names);
    std::sort(names.begin(), names.end(), PathDepthDecreaseOrder());
    EXPECT_EQ((std::vector<std::string>{"p/b/", "p/a/x", "p/b", "p/a"}), names);
    // Unsigned bytes; a proper prefix first when rising, last when falling.
    EXPECT_TRUE(PathDepthIncreaseOrder()("p/a", "p/\xc3"));
    EXPECT_TRUE(PathDepthIncreaseOrder()("p/a", "p/ab"));
    EXPECT_TRUE(PathDepthDecreaseOrder()("p/ab", "p/a"));
    EXPECT_EQ(0u, path_depth(""));
    EXPECT_EQ(3u, path_depth("a//b/"));
}

ObjectMetaData object_meta(const std::string& etag, int64_t size,
                           const std::map<std::string, std::string>& user_meta = {},
                           const std::string& type = "") {
    ObjectMetaData meta;
    zelno::zobs::cppsdk::StringMap headers;
    if (!etag.empty()) {
        headers["etag"] = etag;
    }
    if (!type.empty()) {
        headers["x-zce-object-type"] = type;
    }
    meta.set_by_header(headers);
    meta.set_content_length(size);
    for (const auto& entry : user_meta) {
        meta.set_user_meta(entry.first, entry.second);
    }
    return meta;
}

TEST(ObjectAttrTest, MetadataBecomesAttributes) {
    InodeAttr attr;
    attr.set_etag("old");
    attr.set_uid(7);
    update_attr_from_zobs_objectmetadata("", object_meta("e", 5), &attr);
    EXPECT_FALSE(attr.has_mode());  // an empty name changes nothing

    update_attr_from_zobs_objectmetadata(
        "d/", object_meta("e", 0, {{"mtime_sec", "  42abc"}, {"ctime_nsec", ""}}), &attr);
    EXPECT_EQ(040777u, attr.mode());
    EXPECT_EQ("old", attr.etag());  // a directory keeps its etag
    EXPECT_EQ(42, attr.mtime().tv_sec());
    EXPECT_EQ(0, attr.mtime().tv_nsec());
    EXPECT_FALSE(attr.has_ctime());
    EXPECT_EQ(7u, attr.uid());

    struct Case {
        const char* type;
        ObjectType expected;
    };
    const Case cases[] = {
        {"Appendable", OBJECT_TYPE_NORMAL_APPENDABLE},
        {"appendable", OBJECT_TYPE_NORMAL},
        {"Normal", OBJECT_TYPE_NORMAL},
    };
    for (const Case& c : cases) {
        InodeAttr file;
        update_attr_from_zobs_objectmetadata("f", object_meta("tag", 9, {}, c.type), &file);
        EXPECT_EQ(0100777u, file.mode());
        EXPECT_EQ(9u, file.size());
        EXPECT_EQ(c.expected, file.object_type()) << c.type;
    }
    InodeAttr unnamed_etag;
    unnamed_etag.set_etag("x");
    update_attr_from_zobs_objectmetadata("f", object_meta("", 1), &unnamed_etag);
    EXPECT_EQ("", unnamed_etag.etag());
}

TEST(ObjectAttrTest, SameTypeNeedsAKnownTypeOnTheLeft) {
    struct Case {
        uint64_t l;
        uint64_t r;
        bool expected;
    };
    const Case cases[] = {
        {0100644, 0100777, true}, {0100644, 0120777, false}, {040755, 040777, true},
        {0, 0, false},            {0170000, 0170000, false}, {0140000, 0140000, true},
    };
    for (const Case& c : cases) {
        InodeAttr l;
        InodeAttr r;
        l.set_mode(c.l);
        r.set_mode(c.r);
        EXPECT_EQ(c.expected, is_object_same_type(l, r)) << std::oct << c.l << " " << c.r;
    }
}

// What one candidate's completion saw.
struct Outcome {
    std::string name;
    int code;
    std::string message;
    InodeAttr remote;
};

// A candidate: owns its attribute records as the job's completions do, records its outcome and
// frees itself when run.
class Candidate : public raft::Closure {
public:
    Candidate(std::vector<Outcome>* log, const std::string& name, bool has_local,
              bool has_remote)
        : _log(log), _name(name) {
        if (has_local) {
            local.reset(new InodeAttr);
        }
        if (has_remote) {
            remote.reset(new InodeAttr);
        }
    }
    void Run() override {
        _log->push_back({_name, status().error_code(), status().error_str(),
                         remote ? *remote : InodeAttr()});
        delete this;
    }
    std::unique_ptr<InodeAttr> local;
    std::unique_ptr<InodeAttr> remote;

private:
    std::vector<Outcome>* _log;
    std::string _name;
};

TEST(MetaSyncCheckCtxTest, SameNameOnceAndLeftoversReleased) {
    std::vector<Outcome> log;
    {
        MetaSyncCheckCtx<PathDepthIncreaseOrder> ctx;
        for (const char* name : {"p/b", "p/a", "p/b"}) {
            Candidate* c = new Candidate(&log, name, true, true);
            ctx.append(name, c->local.get(), c->remote.get(), c);
        }
        EXPECT_EQ((std::vector<std::string>{"p/b", "p/a"}), ctx.full_names);
        EXPECT_EQ(2u, ctx.meta_sync_ctxes["p/b"].size());

        MetaSyncCheckCtx<PathDepthIncreaseOrder> batch;
        batch.swap(ctx);
        EXPECT_TRUE(ctx.empty());
        EXPECT_EQ(2u, batch.size());
        EXPECT_TRUE(log.empty());
    }
    // Destroyed before any check: every completion ran once, refused, in the context's order.
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("p/a", log[0].name);
    for (const Outcome& outcome : log) {
        EXPECT_EQ(ECANCELED, outcome.code);
    }
}

TEST(MetaSyncCheckCtxTest, LayeredByDepth) {
    std::vector<Outcome> log;
    LayeredMetaSyncCheckCtx<PathDepthDecreaseOrder> layered;
    for (const char* name : {"p/a/b", "p/c", "p/a/d"}) {
        Candidate* c = new Candidate(&log, name, true, false);
        layered.append(name, c->local.get(), nullptr, c);
    }
    EXPECT_EQ(2u, layered.size());
    LayeredMetaSyncCheckCtx<PathDepthDecreaseOrder>::DepthMap depths;
    layered.swap(depths);
    EXPECT_TRUE(layered.empty());
    ASSERT_EQ(2u, depths.size());
    EXPECT_EQ(2u, depths.rbegin()->first);  // the deepest is taken first
    EXPECT_EQ((std::vector<std::string>{"p/a/b", "p/a/d"}), depths.rbegin()->second.full_names);
    EXPECT_EQ((std::vector<std::string>{"p/c"}), depths.begin()->second.full_names);
}

class DoubleCheckTest : public ZobsStoreTest {
protected:
    // Stores an object directly in the fake store.
    void put(const std::string& key, const std::string& data, const std::string& etag = "") {
        std::string line = "{\"cmd\":\"put\",\"bucket\":\"bucket\",\"key\":" +
                           tovra::testing::ZobsStoreFake::Quote(key) +
                           ",\"data\":" + tovra::testing::ZobsStoreFake::Quote(data);
        if (!etag.empty()) {
            line += ",\"etag\":" + tovra::testing::ZobsStoreFake::Quote(etag);
        }
        line += "}";
        std::string reply;
        ASSERT_TRUE(_store->Command(line, &reply)) << reply;
    }
    // Queues a candidate; local and remote etags as given ("-" for no record).
    template <typename Ctx>
    void add(Ctx* ctx, const std::string& name, const char* local_etag,
             const char* remote_etag, uint64_t mode = 0100644) {
        const bool has_local = std::string(local_etag) != "-";
        const bool has_remote = std::string(remote_etag) != "-";
        Candidate* c = new Candidate(&_log, name, has_local, has_remote);
        if (has_local) {
            c->local->set_etag(local_etag);
            c->local->set_mode(mode);
        }
        if (has_remote) {
            c->remote->set_etag(remote_etag);
            c->remote->set_mode(mode);
        }
        ctx->append(name, c->local.get(), c->remote.get(), c);
    }
    ZobsCheckJob job(TaskId tid = TaskId{0}) {
        ZobsCheckJob j;
        j.tid = tid;
        j.nsid = 1;
        j.tag = "meta sync job test on 1:p/";
        j.set_status = [this](const base::Status& st) { _job_status.push_back(st); };
        return j;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Outcome& outcome : _log) {
            out.push_back(outcome.name);
        }
        return out;
    }
    const Outcome& outcome(const std::string& name) const {
        for (const Outcome& o : _log) {
            if (o.name == name) {
                return o;
            }
        }
        static const Outcome none{"", -1, "", InodeAttr()};
        ADD_FAILURE() << "no outcome for " << name;
        return none;
    }

    std::vector<Outcome> _log;
    std::vector<base::Status> _job_status;
};

TEST_F(DoubleCheckTest, EachCandidateIsLetThroughOrRefused) {
    put("p/back", "12345", "e-back");
    put("p/same", "x", "e-same");
    put("p/newer", "abcdefg", "e-new");
    put("p/dir/", "", "e-dir");
    MetaSyncCheckCtx<PathDepthIncreaseOrder> ctx;
    struct Row {
        const char* name;
        const char* local;
        const char* remote;
        int code;
        const char* message;
    };
    const Row rows[] = {
        // a deletion whose object is back
        {"p/back", "e-old", "-", EEXIST, "meta sync zobs exist same name object, etag:e-back, size:5"},
        // a deletion whose object is gone
        {"p/gone-del", "e", "-", 0, ""},
        // a creation whose object vanished
        {"p/gone", "-", "e", EEXPIRE, "meta sync zobs version change and not found"},
        // an update whose object now equals the local entry
        {"p/same", "e-same", "e-listed", EEXIST, "meta sync zobs version change and match local"},
        // a creation whose object changed after the listing
        {"p/newer", "-", "e-listed", 0, ""},
        // a directory keeps its etag
        {"p/dir/", "-", "e-listed", 0, ""},
    };
    for (const Row& row : rows) {
        add(&ctx, row.name, row.local, row.remote);
    }
    do_double_check_zobs(job(), ctx);
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), _log.size());
    for (const Row& row : rows) {
        const Outcome& o = outcome(row.name);
        EXPECT_EQ(row.code, o.code) << row.name;
        if (row.code != 0) {
            EXPECT_EQ(row.message, o.message) << row.name;
        }
    }
    EXPECT_EQ("e-new", outcome("p/newer").remote.etag());
    EXPECT_EQ(7u, outcome("p/newer").remote.size());
    EXPECT_EQ(0100777u, outcome("p/newer").remote.mode());
    EXPECT_EQ("e-listed", outcome("p/dir/").remote.etag());
    EXPECT_EQ(040777u, outcome("p/dir/").remote.mode());
    EXPECT_TRUE(ctx.meta_sync_ctxes.empty());
    EXPECT_EQ(6u, ctx.full_names.size());
    EXPECT_TRUE(_job_status.empty());
    EXPECT_EQ(6u, requests_of("head_object").size());  // one batch: each name once

    // Two candidates of one name: one head, each decided on its own records in append order.
    _log.clear();
    ASSERT_TRUE(_store->ClearRequests());
    MetaSyncCheckCtx<PathDepthIncreaseOrder> twice;
    add(&twice, "p/newer", "e-new", "e-listed");
    add(&twice, "p/newer", "e-other", "e-listed");
    do_double_check_zobs(job(), twice);
    ASSERT_EQ(2u, _log.size());
    EXPECT_EQ(EEXIST, _log[0].code);
    EXPECT_EQ(0, _log[1].code);
    EXPECT_EQ(1u, requests_of("head_object").size());
}

TEST_F(DoubleCheckTest, CompletionsRunFoundFirstEachInTheContextOrder) {
    for (const char* key : {"p/", "p/a/", "p/b/", "p/x"}) {
        put(key, "");
    }
    MetaSyncCheckCtx<PathDepthIncreaseOrder> creates;
    for (const char* name : {"p/a/", "p/", "p/b/", "p/x", "p/a"}) {
        add(&creates, name, "-", "e");
    }
    do_double_check_zobs(job(), creates);
    // Returned names in order, then the missing p/a although it sorts before p/x.
    EXPECT_EQ((std::vector<std::string>{"p/", "p/x", "p/a/", "p/b/", "p/a"}), names());

    _log.clear();
    MetaSyncCheckCtx<PathDepthDecreaseOrder> deletes;
    for (const char* name : {"p/q", "p/q/x", "p/r"}) {
        add(&deletes, name, "e", "-");
    }
    do_double_check_zobs(job(), deletes);
    EXPECT_EQ((std::vector<std::string>{"p/q/x", "p/r", "p/q"}), names());
    for (const Outcome& o : _log) {
        EXPECT_EQ(0, o.code) << o.name;
    }
}

TEST_F(DoubleCheckTest, ARefusedHeadSkipsTheChange) {
    put("p/here", "");
    tovra::testing::ZobsFault fault;
    fault.op = "head_object";
    fault.key = "p/refused";
    fault.status = 400;
    fault.code = "InvalidArgument";
    fault.times = -1;
    ASSERT_TRUE(_store->AddFault(fault));
    MetaSyncCheckCtx<PathDepthDecreaseOrder> deletes;
    add(&deletes, "p/refused", "e", "-");  // a delete must not go on a 400
    add(&deletes, "p/missing", "e", "-");
    add(&deletes, "p/here", "e", "-");
    do_double_check_zobs(job(), deletes);
    ASSERT_EQ(3u, _log.size());
    EXPECT_EQ(400, outcome("p/refused").code);
    EXPECT_EQ(0, outcome("p/missing").code);
    EXPECT_EQ(EEXIST, outcome("p/here").code);
    EXPECT_TRUE(_job_status.empty());
}

TEST_F(DoubleCheckTest, ACancelledJobSkipsTheWholeBatch) {
    gflags::FlagSaver saver;
    FLAGS_zobs_request_timeout_s = 1;
    tovra::testing::ZobsFault fault;
    fault.op = "head_object";
    fault.status = 500;
    fault.code = "InternalError";
    fault.times = -1;
    ASSERT_TRUE(_store->AddFault(fault));
    TaskId tid = new_task();
    MetaSyncCheckCtx<PathDepthIncreaseOrder> creates;
    add(&creates, "p/a", "-", "e");
    add(&creates, "p/b", "e", "e");
    // The heads fail until the job is cancelled; then the batch ends with 125.
    delay_execute(300, [tid]() { cancel_task(tid); });
    do_double_check_zobs(job(tid), creates);
    ASSERT_EQ(2u, _log.size());
    for (const Outcome& o : _log) {
        EXPECT_EQ(ECANCELED, o.code) << o.name;
    }
    ASSERT_EQ(1u, _job_status.size());
    EXPECT_EQ(ECANCELED, _job_status[0].error_code());
}

}  // namespace
}  // namespace tovrafs
