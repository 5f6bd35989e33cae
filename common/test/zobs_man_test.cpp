// The executor against the fake zobs store: every operation through issue_zobs_request, retries
// and final codes, time limits, cancellation with the caller's task, priorities under load, and
// the metrics the handlers feed.

#include "common/objectstore/zobs_man.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/closure_helper.h"
#include "common/test/objectstore_test_support.h"
#include "common/test/test_wait.h"
#include "zthread/id.h"

namespace tovrafs {
namespace {

typedef ZOBSController C;

class ZOBSManTest : public ZobsStoreTest {
protected:
    void SetUp() override {
        ZobsStoreTest::SetUp();
        _sink = std::make_shared<RecordingMetricSink>();
        set_labelled_metric_sink(_sink);
    }
    void TearDown() override {
        set_labelled_metric_sink(nullptr);
        ZobsStoreTest::TearDown();
    }

    // Runs the record's operation on namespace nsid and returns its final status.
    base::Status run(ZOBSRequestOptions* options, uint64_t nsid = 1,
                     ThreadPool::Priority priority = ThreadPool::HIGH_PRIORITY) {
        ZOBSController cntl(nsid, TaskId{0});
        cntl.options = options;
        cntl.priority = priority;
        _last_fail_statuses.clear();
        const base::Status st = run_request(&cntl);
        _last_fail_statuses = cntl.fail_statuses;
        return st;
    }
    base::Status put(const std::string& name, const std::string& body) {
        C::PutOptions options;
        options.object_name = name;
        options.data.append(body);
        return run(&options);
    }
    void fault(const std::string& op, int status, int times, int delay_ms = 0,
               const std::string& action = "error") {
        tovra::testing::ZobsFault fault;
        fault.op = op;
        fault.status = status;
        fault.code = status == 429 ? "SlowDown" : "InternalError";
        fault.times = times;
        fault.delay_ms = delay_ms;
        fault.action = action;
        ASSERT_TRUE(_store->AddFault(fault));
    }

    gflags::FlagSaver _saver;
    std::shared_ptr<RecordingMetricSink> _sink;
    FailStatusMap _last_fail_statuses;
};

TEST_F(ZOBSManTest, EveryOperationRoundTrips) {
    C::PutOptions put;
    put.object_name = "a";
    put.data.append("0123456789");
    ASSERT_TRUE(run(&put).ok());
    EXPECT_FALSE(put.etag.empty());

    C::GetOptions get;
    get.object_name = "a";
    get.offset = 2;
    get.size = 3;
    ObjectMetaData meta;
    get.meta = &meta;
    ASSERT_TRUE(run(&get).ok());
    EXPECT_EQ("234", get.data.to_string());

    C::HeadOptions head;
    head.object_name = "a";
    head.meta = &meta;
    ASSERT_TRUE(run(&head).ok());
    EXPECT_EQ(10, meta.content_length());

    C::AppendOptions append;
    append.object_name = "log";
    append.data.append("xyz");
    append.size = 3;
    append.next_append_offset = 0;
    ASSERT_TRUE(run(&append).ok());
    EXPECT_EQ(3, append.next_append_offset);

    C::CopyOptions copy;
    copy.dst_nsid = 1;
    copy.src_object_name = "a";
    copy.dst_object_name = "b";
    ASSERT_TRUE(run(&copy).ok());

    C::CopyObjectsOptions copies;
    copies.dst_nsid = 1;
    copies.src_object_names = {"a", "a"};
    copies.dst_object_names = {"c", "d"};
    ASSERT_TRUE(run(&copies).ok());

    C::RenameOptions rename;
    rename.src_object_name = "c";
    rename.dst_object_name = "e";
    ASSERT_TRUE(run(&rename).ok());

    C::RenameObjectsOptions renames;
    renames.src_object_names = {"d"};
    renames.dst_object_names = {"f"};
    ASSERT_TRUE(run(&renames).ok());

    std::map<std::string, ObjectMetaData> metas;
    C::HeadObjectsOptions heads;
    heads.object_names = {"a", "b", "e", "f"};
    heads.metas = &metas;
    ASSERT_TRUE(run(&heads).ok());
    EXPECT_EQ(4u, metas.size());

    C::ListOptions list;
    ASSERT_TRUE(run(&list).ok());
    ASSERT_EQ(5u, list.object_summaries.size());
    EXPECT_EQ("a", list.object_summaries[0].key);

    C::PutSymlinkOptions put_link;
    put_link.object = "link";
    put_link.target = "a";
    ASSERT_TRUE(run(&put_link).ok());
    std::string target;
    C::GetSymlinkOptions get_link;
    get_link.object = "link";
    get_link.target = &target;
    ASSERT_TRUE(run(&get_link).ok());
    EXPECT_EQ("a", target);
    C::PutSymlinksOptions put_links;
    put_links.objects = {"l1", "l2"};
    put_links.targets = {"b", "e"};
    ASSERT_TRUE(run(&put_links).ok());
    std::map<std::string, std::string> targets;
    C::GetSymlinksOptions get_links;
    get_links.objects = {"l1", "l2"};
    get_links.targets = &targets;
    ASSERT_TRUE(run(&get_links).ok());
    EXPECT_EQ("e", targets["l2"]);

    const std::string part = pattern(5 * 1024 * 1024, 3);
    TempFile file(part);
    C::InitMultipartOptions init;
    init.object_name = "big";
    ASSERT_TRUE(run(&init).ok());
    C::UploadPartOptions upload;
    upload.object_name = "big";
    upload.upload_id = init.upload_id;
    upload.part_number = 1;
    upload.fd = file.fd();
    upload.size = part.size();
    ASSERT_TRUE(run(&upload).ok());
    C::CopyPartOptions copy_part;
    copy_part.dst_nsid = 1;
    copy_part.upload_id = init.upload_id;
    copy_part.src_object_name = "a";
    copy_part.dst_object_name = "big";
    copy_part.off = 0;
    copy_part.size = 4;
    copy_part.part_number = 2;
    ASSERT_TRUE(run(&copy_part).ok());
    C::ListPartsOptions parts;
    parts.object_name = "big";
    parts.upload_id = init.upload_id;
    ASSERT_TRUE(run(&parts).ok());
    ASSERT_EQ(2u, parts.part_summaries.size());
    C::CompleteMultipartOptions complete;
    complete.object_name = "big";
    complete.upload_id = init.upload_id;
    complete.part_list = {{1, upload.etag}, {2, copy_part.etag}};
    ASSERT_TRUE(run(&complete).ok());
    EXPECT_EQ(part.size() + 4, stored_object("big")["size"].asUInt64());

    C::InitMultipartOptions init2;
    init2.object_name = "dropped";
    ASSERT_TRUE(run(&init2).ok());
    C::AbortMultipartOptions abort;
    abort.object_name = "dropped";
    abort.upload_id = init2.upload_id;
    ASSERT_TRUE(run(&abort).ok());

    C::DeleteOptions remove;
    remove.object_name = "a";
    ASSERT_TRUE(run(&remove).ok());
    C::DeleteObjectsOptions removes;
    removes.object_names = {"b", "e"};
    ASSERT_TRUE(run(&removes).ok());
    EXPECT_TRUE(stored_object("b").isNull());

    C::HeadBucketOptions bucket;
    bucket.zobs_config.set_bucket_name("bucket");
    bucket.zobs_config.set_access_key_id("test-ak");
    bucket.zobs_config.set_access_key_secret("test-sk");
    bucket.source_endpoint = "http://" + _store->endpoint();
    ASSERT_TRUE(run(&bucket).ok());
    C::GetBucketStatsOptions stats;
    const base::Status st = run(&stats);
    EXPECT_EQ(95, st.error_code()) << "an operation the client lacks is not retried";
    EXPECT_EQ(0, stats.retry_times);
}

TEST_F(ZOBSManTest, FinalCodeIsNotRetried) {
    C::GetOptions get;
    get.object_name = "missing";
    EXPECT_EQ(404, run(&get).error_code());
    EXPECT_EQ(0, get.retry_times);
    EXPECT_EQ(1u, requests_of("get_object").size());

    ASSERT_TRUE(put("log", "x").ok());
    fault("append_object", 409, 1);
    C::AppendOptions append;
    append.object_name = "log";
    append.data.append("x");
    append.size = 1;
    append.next_append_offset = 0;
    EXPECT_EQ(409, run(&append).error_code());
    EXPECT_EQ(0, append.retry_times);
}

TEST_F(ZOBSManTest, RetriableCodeIsRetriedAndPreparationRunsOnce) {
    FLAGS_zobs_request_retry_interval_s = 1;
    fault("put_object", 500, 2);
    C::PutOptions put;
    put.object_name = "flaky";
    put.data.append("body");
    int preparations = 0;
    ZOBSController cntl(1, TaskId{0});
    cntl.options = &put;
    cntl.prepare_func = [&preparations] { ++preparations; };
    ASSERT_TRUE(run_request(&cntl).ok());
    EXPECT_EQ(2, put.retry_times);
    EXPECT_EQ(1, preparations);
    EXPECT_EQ(3u, requests_of("put_object").size());
    EXPECT_EQ(4u, stored_object("flaky")["size"].asUInt64());
}

TEST_F(ZOBSManTest, RetriesStopAtTheTimeLimitWithTheLastCode) {
    FLAGS_zobs_request_timeout_s = 2;
    fault("list_objects", 404, -1);
    C::ListOptions list;
    EXPECT_EQ(404, run(&list).error_code()) << "404 is not final for a listing";
    EXPECT_GE(list.retry_times, 1);
    EXPECT_EQ(static_cast<size_t>(list.retry_times) + 1, requests_of("list_objects").size());
}

TEST_F(ZOBSManTest, FlowControlTimeHasItsOwnLimit) {
    FLAGS_zobs_request_timeout_s = 2;
    FLAGS_zobs_request_flow_control_timeout_s = 3;
    fault("head_object", 429, -1);
    C::HeadOptions head;
    head.object_name = "x";
    EXPECT_EQ(429, run(&head).error_code());
    EXPECT_GT(head.flow_control_time_us, 3 * 1000000) << "429 time does not count against 2 s";
    EXPECT_GE(head.retry_times, 1);
}

TEST_F(ZOBSManTest, CancelledTaskCompletesOnceWithTheCancellationCode) {
    zthread_id_t task;
    ASSERT_EQ(0, zthread_id_create(&task, nullptr, nullptr));
    fault("put_object", 0, 1, 1000, "delay");
    C::PutOptions put;
    put.object_name = "slow";
    put.data.append("body");
    ZOBSController cntl(1, task);
    cntl.options = &put;
    std::atomic<bool> is_at_store{false};
    cntl.prepare_func = [&is_at_store] { is_at_store = true; };
    std::atomic<int> runs{0};
    std::atomic<int> code{0};
    issue_zobs_request(&cntl, create_closure([&runs, &code](base::Status& st) {
        code = st.error_code();
        ++runs;
    }));
    ASSERT_TRUE(wait_until([&] { return is_at_store.load(); }));
    ASSERT_EQ(0, zthread_id_cancel(task));  // the caller goes away while the store delays
    ASSERT_TRUE(wait_until([&] { return runs.load() > 0; }));
    usleep(300 * 1000);
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(ECANCELED, code.load());
}

TEST_F(ZOBSManTest, CancelledTaskStopsARetryingRequest) {
    FLAGS_zobs_request_retry_interval_s = 1;
    zthread_id_t task;
    ASSERT_EQ(0, zthread_id_create(&task, nullptr, nullptr));
    fault("get_object", 500, -1);
    C::GetOptions get;
    get.object_name = "x";
    ZOBSController cntl(1, task);
    cntl.options = &get;
    std::atomic<int> runs{0};
    std::atomic<int> code{0};
    issue_zobs_request(&cntl, create_closure([&runs, &code](base::Status& st) {
        code = st.error_code();
        ++runs;
    }));
    ASSERT_TRUE(wait_until([&] { return requests_of("get_object").size() >= 2; }));
    ASSERT_EQ(0, zthread_id_cancel(task));
    ASSERT_TRUE(wait_until([&] { return runs.load() > 0; }));
    const size_t requests = requests_of("get_object").size();
    usleep(1500 * 1000);
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(ECANCELED, code.load());
    EXPECT_EQ(requests, requests_of("get_object").size()) << "no attempt after the cancellation";
}

TEST_F(ZOBSManTest, HeldTaskIdIsNotACancellation) {
    zthread_id_t task;
    ASSERT_EQ(0, zthread_id_create(&task, nullptr, nullptr));
    ASSERT_EQ(0, zthread_id_lock(task, nullptr));  // held by its owner: EBUSY for the executor
    C::PutOptions put;
    put.object_name = "held";
    put.data.append("x");
    ZOBSController cntl(1, task);
    cntl.options = &put;
    EXPECT_TRUE(run_request(&cntl).ok());
    zthread_id_unlock_and_destroy(task);
}

TEST_F(ZOBSManTest, RefusalsOfTheExecutor) {
    ZOBSController no_options(1, TaskId{0});
    base::Status st = run_request(&no_options);
    EXPECT_EQ(22, st.error_code());
    EXPECT_EQ("invalid options", st.error_str());

    ZOBSRequestOptions unknown(static_cast<ZOBSOpType>(24));
    st = run(&unknown);
    EXPECT_EQ(22, st.error_code());
    EXPECT_EQ("not support", st.error_str());

    ZOBSRequestOptions bare_put(ZOBS_OP_TYPE_PUT_OBJECT);
    st = run(&bare_put);
    EXPECT_EQ(22, st.error_code());
    EXPECT_EQ("invalid options", st.error_str());

    _table->put(make_namespace(7, static_cast<NamespaceType>(100), "http://" + _store->endpoint()));
    C::GetOptions get;
    get.object_name = "x";
    st = run(&get, 7);
    EXPECT_EQ(22, st.error_code());
    EXPECT_EQ("get object client failed", st.error_str());
    EXPECT_EQ(0, get.retry_times);
    EXPECT_EQ(22, run(&get, 8).error_code()) << "no configuration at all";

    _table->put(make_namespace(9, NAMESPACE_TYPE_QELT_STORAGE, "http://" + _store->endpoint()));
    EXPECT_EQ(404, run(&get, 9).error_code()) << "qelt namespaces are served by the SDK client";
}

TEST_F(ZOBSManTest, HighPriorityOvertakesLowPriorityUnderLoad) {
    fault("put_object", 0, -1, 400, "delay");
    const int low_count = 24;  // six rounds of the four low workers, 2.4 s
    std::vector<std::unique_ptr<C::PutOptions>> options;
    std::vector<std::unique_ptr<ZOBSController>> controllers;
    std::atomic<int> low_done{0};
    for (int i = 0; i < low_count; ++i) {
        options.emplace_back(new C::PutOptions);
        options.back()->object_name = "low" + std::to_string(i);
        options.back()->data.append("x");
        controllers.emplace_back(new ZOBSController(1, TaskId{0}));
        controllers.back()->options = options.back().get();
        controllers.back()->priority = ThreadPool::LOW_PRIORITY;
        issue_zobs_request(controllers.back().get(),
                           create_closure([&low_done](base::Status&) { ++low_done; }));
    }
    C::GetOptions get;
    get.object_name = "missing";
    EXPECT_EQ(404, run(&get, 1, ThreadPool::URGENT_PRIORITY).error_code());
    EXPECT_LT(low_done.load(), low_count / 2) << "the urgent request waited behind low ones";
    ASSERT_TRUE(wait_until([&] { return low_done.load() == low_count; }, 30000));
}

TEST_F(ZOBSManTest, HandlersCountBytesAndFailures) {
    const int64_t got_before = metric_value("zobs_man_get_bytes");
    const int64_t failed_before = metric_value("zobs_man_get_fail");
    ASSERT_TRUE(put("hundred", std::string(100, 'h')).ok());
    C::GetOptions get;
    get.object_name = "hundred";
    ASSERT_TRUE(run(&get).ok());
    EXPECT_EQ(got_before + 100, metric_value("zobs_man_get_bytes"));
    EXPECT_EQ(100, _sink->window("zobs_man_ns_get_bytes_minute", "0", 1));
    EXPECT_EQ(1, _sink->window("zobs_man_ns_get_minute", "0", 1));
    EXPECT_EQ(1, _sink->latency_count("zobs_man_ns_get_object", "0", 1));

    C::GetOptions missing;
    missing.object_name = "missing";
    missing.size = 4096;
    EXPECT_EQ(404, run(&missing).error_code());
    EXPECT_EQ(4096, _sink->window("zobs_man_ns_get_bytes_minute", "404", 1));
    EXPECT_EQ(failed_before + 1, metric_value("zobs_man_get_fail"));

    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(put("d" + std::to_string(i), "x").ok());
    }
    const int64_t deleted_before = metric_value("zobs_man_delete_count");
    const int64_t delete_failed_before = metric_value("zobs_man_delete_fail_count");
    C::DeleteObjectsOptions removes;
    for (int i = 0; i < 10; ++i) {
        removes.object_names.push_back("d" + std::to_string(i));  // d7 to d9 do not exist
    }
    const base::Status st = run(&removes);
    EXPECT_EQ(100007, st.error_code());
    EXPECT_EQ(3u, _last_fail_statuses.size());
    EXPECT_EQ(0, removes.retry_times);
    EXPECT_EQ(deleted_before + 7, metric_value("zobs_man_delete_count"));
    EXPECT_EQ(delete_failed_before + 3, metric_value("zobs_man_delete_fail_count"));
    EXPECT_EQ(0, metric_value("zobs_man_running_delete_num"));
    EXPECT_GE(metric_value("zobs_man_pending_count"), 0);
}

// In a process of its own, where the executor is made by this request and its pool never started.
TEST(ZOBSManStartTest, RequestBeforeThePoolStartsIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FLAGS_zobs_log_path = "";
            std::shared_ptr<NamespaceConfigTable> table = std::make_shared<NamespaceConfigTable>();
            table->put(make_namespace(1, NAMESPACE_TYPE_ZOBS, "http://127.0.0.1:1"));
            set_namespace_config_source(table);
            C::GetOptions get;
            get.object_name = "x";
            ZOBSController cntl(1, TaskId{0});
            cntl.options = &get;
            const base::Status st = run_request(&cntl, 10000);
            fprintf(stderr, "status %d %s\n", st.error_code(), st.error_cstr());
            exit(st.error_code() == 22 && st.error_str() == "submit task failed" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "status 22 submit task failed");
}

}  // namespace
}  // namespace tovrafs
