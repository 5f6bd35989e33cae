// What every operation of ZOBSClient shares: taking the pooled SDK client of a namespace, forming
// keys, turning SDK results into statuses and sending batches. Internal to the ZOBSClient files.

#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "common/objectstore/object_client.h"
#include "common/objectstore/zobs_client_pool.h"
#include "cppsdk/include/zcesdk/model/request_context.h"
#include "cppsdk/include/zcesdk/zobs/client.h"

namespace tovrafs {

// One operation's hold on its namespace: the configuration snapshot and the pooled client, kept
// for the operation's length.
class PooledCall {
public:
    // Takes the pooled client for the hash of hash_name. False, after the ERROR line, when no
    // client can be had; the operation then returns invalid_nsid().
    bool open(uint64_t nsid, const std::string& hash_name);

    static base::Status invalid_nsid() { return base::Status(22, "Invalid nsid"); }

    zelno::zobs::cppsdk::Client* client() const { return _client->client.get(); }
    const ZobsClientWithVersionPtr& pooled() const { return _client; }
    const NamespaceConfig& config() const { return *_config; }
    const std::string& bucket() const { return _config->zobs_config().bucket_name(); }
    const std::string& prefix() const { return _config->source_prefix(); }
    // The source prefix followed by name.
    std::string key(const std::string& name) const { return prefix() + name; }

private:
    NamespaceConfigSnapshot _config;
    ZobsClientWithVersionPtr _client;
};

// base::Status(ret, the reply's error message); success for ret 0.
base::Status sdk_status(int ret, const zelno::zobs::cppsdk::ZceResponse& response);

// With zobs_client_mock_not_found_if_upload_failed, a failure becomes 404 with its message.
base::Status mock_not_found_if_set(const base::Status& st);

// One batch of an operation: owned requests and responses sent side by side through one client,
// with the key each element names (for log lines) and its index in the caller's list (for the
// failure map).
class RequestBatch {
public:
    explicit RequestBatch(size_t capacity);

    // Takes request and response.
    void add(zelno::zobs::cppsdk::ZceRequest* request, zelno::zobs::cppsdk::ZceResponse* response,
             const std::string& key, int index);
    // One Request(bucket, key) and one Response per name, at the name's index.
    template <typename Request, typename Response>
    void add_per_name(const PooledCall& call, const std::vector<std::string>& names) {
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string key = call.key(names[i]);
            add(new Request(call.bucket(), key), new Response, key, static_cast<int>(i));
        }
    }

    size_t size() const { return _count; }
    zelno::zobs::cppsdk::ZceResponse& response(size_t i) const { return *_contexts[i].response; }
    const std::string& key(size_t i) const { return _keys[i]; }
    int index(size_t i) const { return _indexes[i]; }

    // Sends every request side by side and waits for all. True once every request finished
    // (each response tells its own outcome); false when the send as a whole failed, with *status
    // set to (its code, error_message) after a log line (at WARNING when is_warning, else INFO)
    // of log_text and the code.
    bool send(zelno::zobs::cppsdk::Client* client, const char* error_message, const char* log_text,
              bool is_warning, base::Status* status);
    // For every element whose response carries an error: logs label, its key and the failure at
    // WARNING, and sets the entry of its index to (its HTTP status, 1001 without a reply; its
    // error message).
    void record_failures(const char* label, FailStatusMap* fail_statuses) const;

private:
    std::unique_ptr<zelno::zobs::cppsdk::ZceRequestContext[]> _contexts;
    std::vector<std::string> _keys;
    std::vector<int> _indexes;
    size_t _count = 0;
};

// 100007 with message when fail_statuses is not empty, else success.
base::Status batch_verdict(const FailStatusMap& fail_statuses, const char* message);

}  // namespace tovrafs
