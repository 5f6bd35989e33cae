#include "common/test/objectstore_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <gflags/gflags.h>

#include "common/objectstore/zobs_man.h"
#include "zthread/countdown_event.h"
#include "zvar/variable.h"

namespace tovrafs {

void NamespaceConfigTable::put(const NamespaceConfig& config) {
    std::lock_guard<std::mutex> guard(_mutex);
    _configs[config.nsid()] = std::make_shared<const NamespaceConfig>(config);
    _failures.erase(config.nsid());
}

void NamespaceConfigTable::fail(uint64_t nsid, const base::Status& status) {
    std::lock_guard<std::mutex> guard(_mutex);
    _failures[nsid] = status;
}

base::Status NamespaceConfigTable::query(uint64_t nsid, NamespaceConfigSnapshot* config) {
    std::lock_guard<std::mutex> guard(_mutex);
    ++_queries[nsid];
    auto failure = _failures.find(nsid);
    if (failure != _failures.end()) {
        return failure->second;
    }
    auto found = _configs.find(nsid);
    if (found == _configs.end()) {
        return base::Status(ENOENT, "no namespace %llu", static_cast<unsigned long long>(nsid));
    }
    *config = found->second;
    return base::Status();
}

int NamespaceConfigTable::query_count(uint64_t nsid) {
    std::lock_guard<std::mutex> guard(_mutex);
    return _queries[nsid];
}

std::string RecordingMetricSink::key(const std::string& name,
                                     const std::list<std::string>& values) {
    std::string text = name + "{";
    for (const std::string& value : values) {
        text += value + ",";
    }
    return text + "}";
}

void RecordingMetricSink::add_to_window(const std::string& name,
                                        const std::list<std::string>& label_names,
                                        const std::list<std::string>& label_values, int64_t value) {
    EXPECT_EQ((std::list<std::string>{"ret_code", "nsid"}), label_names);
    std::lock_guard<std::mutex> guard(_mutex);
    _windows[key(name, label_values)] += value;
}

void RecordingMetricSink::record_latency(const std::string& name,
                                         const std::list<std::string>& label_names,
                                         const std::list<std::string>& label_values,
                                         int64_t latency_us) {
    std::lock_guard<std::mutex> guard(_mutex);
    _latencies[key(name, label_values)] += 1;
}

int64_t RecordingMetricSink::window(const std::string& name, const std::string& ret_code,
                                    uint64_t nsid) {
    std::lock_guard<std::mutex> guard(_mutex);
    return _windows[key(name, {ret_code, std::to_string(nsid)})];
}

int64_t RecordingMetricSink::latency_count(const std::string& name, const std::string& ret_code,
                                           uint64_t nsid) {
    std::lock_guard<std::mutex> guard(_mutex);
    return _latencies[key(name, {ret_code, std::to_string(nsid)})];
}

NamespaceConfig make_namespace(uint64_t nsid, NamespaceType type, const std::string& endpoint,
                               const std::string& source_prefix) {
    static std::atomic<uint64_t> last_version{0};
    const uint64_t version = ++last_version;
    NamespaceConfig config;
    config.set_nsid(nsid);
    config.set_type(type);
    config.set_version(version);
    config.set_source_endpoint(endpoint);
    config.set_namespace_endpoint("");
    config.set_group(0);
    config.set_inode_range(0);
    config.set_status(NAMESPACE_STATUS_IN_SERVICE);
    if (!source_prefix.empty()) {
        config.set_source_prefix(source_prefix);
    }
    ZobsConfig* zobs = config.mutable_zobs_config();
    zobs->set_bucket_name("bucket");
    zobs->set_access_key_id("test-ak");
    zobs->set_access_key_secret("test-sk");
    return config;
}

namespace {

// Counts its runs; never deletes itself, so that a late run after a timed-out wait finds it.
struct CountingDone : public raft::Closure {
    void Run() override {
        runs.fetch_add(1);
        event.signal();
    }
    std::atomic<int> runs{0};
    zthread::CountdownEvent event{1};
};

}  // namespace

base::Status run_request(ZOBSController* cntl, int timeout_ms) {
    CountingDone* done = new CountingDone;
    issue_zobs_request(cntl, done);
    timespec due;
    clock_gettime(CLOCK_REALTIME, &due);
    due.tv_sec += timeout_ms / 1000;
    due.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (due.tv_nsec >= 1000000000L) {
        due.tv_sec += 1;
        due.tv_nsec -= 1000000000L;
    }
    if (done->event.timed_wait(due) != 0) {
        return base::Status(ETIMEDOUT, "the request did not complete in time");  // done leaks
    }
    EXPECT_EQ(1, done->runs.load());
    base::Status status = done->status();
    delete done;
    return status;
}

int64_t metric_value(const std::string& name) {
    const std::string text = zvar::Variable::describe_exposed(name);
    if (text.empty()) {
        return -1;
    }
    return strtoll(text.c_str(), nullptr, 10);
}

TempFile::TempFile(const std::string& content) {
    char path[] = "/tmp/tovra-objectstore-XXXXXX";
    _fd = mkstemp(path);
    _path = path;
    if (_fd >= 0) {
        EXPECT_EQ(static_cast<ssize_t>(content.size()),
                  pwrite(_fd, content.data(), content.size(), 0));
    }
}

TempFile::~TempFile() {
    if (_fd >= 0) {
        close(_fd);
    }
    unlink(_path.c_str());
}

std::string pattern(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((state >> 16) ^ i);
    }
    return bytes;
}

namespace {

void start_executor() {
    // The executor reads these once, when it is made: no SDK log file, a small pool.
    FLAGS_zobs_log_path = "";
    FLAGS_zobsman_high_threads = 4;
    FLAGS_zobsman_low_threads = 4;
    ZOBSMan::GetInstance()->thread_pool()->start();
}

std::vector<Json::Value> parse_requests(const std::string& reply) {
    Json::Value root;
    Json::Reader reader;
    std::vector<Json::Value> requests;
    if (!reader.parse(reply, root)) {
        ADD_FAILURE() << "unreadable requests: " << reply;
        return requests;
    }
    for (const Json::Value& request : root["requests"]) {
        requests.push_back(request);
    }
    return requests;
}

}  // namespace

void ZobsStoreTest::SetUp() {
    std::string error;
    _store = tovra::testing::ZobsStoreFake::Start({}, &error);
    ASSERT_NE(nullptr, _store) << error;
    _table = std::make_shared<NamespaceConfigTable>();
    _table->put(make_namespace(1, NAMESPACE_TYPE_ZOBS, "http://" + _store->endpoint()));
    set_namespace_config_source(_table);
    start_executor();
}

void ZobsStoreTest::TearDown() { set_namespace_config_source(nullptr); }

std::vector<Json::Value> ZobsStoreTest::requests_of(const std::string& op) {
    std::vector<Json::Value> matching;
    for (const Json::Value& request : parse_requests(_store->Requests())) {
        if (op.empty() || request["op"].asString() == op) {
            matching.push_back(request);
        }
    }
    return matching;
}

Json::Value ZobsStoreTest::stored_object(const std::string& key) {
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(_store->State(), root)) {
        return Json::Value();
    }
    return root["state"]["buckets"]["bucket"][key];
}

void ZobsStoreTest::put_keys(const std::set<std::string>& keys) {
    std::string line = "{\"cmd\":\"put\",\"bucket\":\"bucket\",\"keys\":[";
    for (const std::string& key : keys) {
        line += (line.back() == '[' ? "" : ",") + tovra::testing::ZobsStoreFake::Quote(key);
    }
    line += "]}";
    std::string reply;
    ASSERT_TRUE(_store->Command(line, &reply)) << reply;
    ASSERT_TRUE(_store->ClearRequests());
}

std::set<std::string> ZobsStoreTest::keys() {
    Json::Value root;
    Json::Reader reader;
    std::set<std::string> out;
    if (reader.parse(_store->State(), root)) {
        for (const std::string& key : root["state"]["buckets"]["bucket"].getMemberNames()) {
            out.insert(key);
        }
    }
    return out;
}

void S3ServerTest::SetUp() {
    std::string reason;
    if (!tovra::testing::S3ServerFake::Available(&reason)) {
        GTEST_SKIP() << reason;
    }
    _server = tovra::testing::S3ServerFake::Start({}, &reason);
    ASSERT_NE(nullptr, _server) << reason;
    _table = std::make_shared<NamespaceConfigTable>();
    _table->put(make_namespace(2, NAMESPACE_TYPE_S3, _server->endpoint()));
    set_namespace_config_source(_table);
    start_executor();
}

void S3ServerTest::TearDown() { set_namespace_config_source(nullptr); }

std::vector<Json::Value> S3ServerTest::requests_of(const std::string& method) {
    std::vector<Json::Value> matching;
    for (const Json::Value& request : parse_requests(_server->Requests())) {
        if (method.empty() || request["method"].asString() == method) {
            matching.push_back(request);
        }
    }
    return matching;
}

}  // namespace tovrafs
