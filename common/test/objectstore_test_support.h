// Helpers of the object-store access tests: a namespace-configuration table, a recording sink of
// labelled metrics, requests run through the executor with a bounded wait, and fixtures that run
// the fake zobs store or the S3 server with a namespace pointing at it.

#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include <gtest/gtest.h>

#include "base/status.h"
#include "common/objectstore/labelled_metric_sink.h"
#include "common/objectstore/namespace_config_source.h"
#include "common/objectstore/zobs_request.h"
#include "testing/cpp/s3_server_fake.h"
#include "testing/cpp/zobs_store_fake.h"

namespace tovrafs {

// Namespace configurations kept in memory; a namespace can be made to fail its lookups.
class NamespaceConfigTable : public NamespaceConfigSource {
public:
    void put(const NamespaceConfig& config);
    void fail(uint64_t nsid, const base::Status& status);
    base::Status query(uint64_t nsid, NamespaceConfigSnapshot* config) override;
    int query_count(uint64_t nsid);

private:
    std::mutex _mutex;
    std::map<uint64_t, NamespaceConfigSnapshot> _configs;
    std::map<uint64_t, base::Status> _failures;
    std::map<uint64_t, int> _queries;
};

// Sums what the handlers feed the labelled families, by "name{ret_code,nsid}".
class RecordingMetricSink : public LabelledMetricSink {
public:
    void add_to_window(const std::string& name, const std::list<std::string>& label_names,
                       const std::list<std::string>& label_values, int64_t value) override;
    void record_latency(const std::string& name, const std::list<std::string>& label_names,
                        const std::list<std::string>& label_values, int64_t latency_us) override;
    // The window's sum, or the number of latencies recorded, under ("ret_code", "nsid").
    int64_t window(const std::string& name, const std::string& ret_code, uint64_t nsid);
    int64_t latency_count(const std::string& name, const std::string& ret_code, uint64_t nsid);

private:
    static std::string key(const std::string& name, const std::list<std::string>& values);
    std::mutex _mutex;
    std::map<std::string, int64_t> _windows;
    std::map<std::string, int64_t> _latencies;
};

// A configuration of a namespace whose bucket "bucket" is at endpoint, keys test-ak/test-sk. Its
// version is new in the process, so that clients cached by an earlier test are not reused.
NamespaceConfig make_namespace(uint64_t nsid, NamespaceType type, const std::string& endpoint,
                               const std::string& source_prefix = std::string());

// Issues the request and waits (at most timeout_ms) for its completion, which must run exactly
// once; the status it got, or (ETIMEDOUT, ...) when it did not come.
base::Status run_request(ZOBSController* cntl, int timeout_ms = 30000);

// A plain value of an exposed metric variable, or -1.
int64_t metric_value(const std::string& name);

// A file of the given bytes in a temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& content);
    ~TempFile();
    int fd() const { return _fd; }

private:
    std::string _path;
    int _fd = -1;
};

// Bytes that differ with seed and position.
std::string pattern(size_t size, uint32_t seed);

// The fake zobs store with namespace 1 (type ZOBS, bucket "bucket") pointing at it, the table
// installed as the process's configuration source, and the executor's pool started.
class ZobsStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Requests of op the store saw, oldest first.
    std::vector<Json::Value> requests_of(const std::string& op);
    // The store's record of an object of "bucket", or null.
    Json::Value stored_object(const std::string& key);
    // Puts empty objects of these names into "bucket", then forgets the requests seen so far.
    void put_keys(const std::set<std::string>& keys);
    // The names of every object of "bucket".
    std::set<std::string> keys();

    std::unique_ptr<tovra::testing::ZobsStoreFake> _store;
    std::shared_ptr<NamespaceConfigTable> _table;
};

// The S3 server with namespace 2 (type S3, bucket "bucket") pointing at it, likewise. Skips when
// the server is not installed.
class S3ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<Json::Value> requests_of(const std::string& method);

    std::unique_ptr<tovra::testing::S3ServerFake> _server;
    std::shared_ptr<NamespaceConfigTable> _table;
};

}  // namespace tovrafs
