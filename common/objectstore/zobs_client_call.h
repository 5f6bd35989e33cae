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

// A batch of owned requests and responses, sent side by side through one client.
class RequestBatch {
public:
    explicit RequestBatch(size_t capacity);

    // Takes both.
    void add(zelno::zobs::cppsdk::ZceRequest* request, zelno::zobs::cppsdk::ZceResponse* response);
    size_t size() const { return _count; }
    zelno::zobs::cppsdk::ZceResponse& response(size_t i) const { return *_contexts[i].response; }

    // The send's result: 0 once every request finished (each response tells its own outcome),
    // else the code of the send as a whole.
    int send(zelno::zobs::cppsdk::Client* client);

private:
    std::unique_ptr<zelno::zobs::cppsdk::ZceRequestContext[]> _contexts;
    size_t _count = 0;
};

// The status of one failed response of a batch: its HTTP status (1001 without a reply) and error
// message.
base::Status batch_element_status(const zelno::zobs::cppsdk::ZceResponse& response);

// The " failed, ... zobs_debug_id: <id>" tail of the log line of a failed batch element.
std::string batch_failure_text(const zelno::zobs::cppsdk::ZceResponse& response);

// 100007 with message when fail_statuses is not empty, else success.
base::Status batch_verdict(const FailStatusMap& fail_statuses, const char* message);

}  // namespace tovrafs
