// The process-wide pool of SDK clients behind ZOBSClient, keyed by (namespace id, hash id).
//
// A pooled client is made by the first call of its pair and shared by every later call whose
// object names hash to the same id in that namespace, until the namespace's configuration version
// changes; for a namespace with several source endpoints it is also replaced (on another
// endpoint) when it grows older than zobs_client_max_lifetime_s or counts too many transport
// failures. Lookups, replacements and the making of SDK clients are serialised by one zthread
// mutex; calls on a client already obtained run without it. A replaced client lives on while
// calls hold references to it.

#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "common/objectstore/namespace_config_source.h"
#include "cppsdk/include/zcesdk/zobs/client.h"

DECLARE_int32(zobs_op_retry_times);
DECLARE_int32(zobs_op_max_parallel);
DECLARE_bool(zobs_is_use_curl_pool);
DECLARE_string(zobs_user_agent);
DECLARE_int64(zobs_client_connect_unreachable_threshold);
DECLARE_int64(zobs_client_request_unreachable_threshold);
DECLARE_int64(zobs_client_max_lifetime_s);
DECLARE_uint64(zobs_max_client_num_per_ns);

namespace tovrafs {

// One pooled SDK client.
struct ZobsClientWithVersion : public base::RefCountedThreadSafe<ZobsClientWithVersion> {
    ZobsClientWithVersion(std::unique_ptr<zelno::zobs::cppsdk::Client> client_in,
                          uint64_t version_in, const std::string& endpoint_in,
                          int64_t create_time_s_in)
        : client(std::move(client_in)),
          version(version_in),
          endpoint(endpoint_in),
          create_time_s(create_time_s_in) {}

    const std::unique_ptr<zelno::zobs::cppsdk::Client> client;
    // The configuration version the client was built from; 0 marks an entry to be replaced.
    // Changed only under the pool's mutex.
    uint64_t version;
    const std::string endpoint;
    const int64_t create_time_s;  // monotonic seconds
    // Calls through this client that got no reply at all (1001); never reset.
    std::atomic<uint64_t> unreachable_count{0};
    // Set once a call through this client succeeded (or partly succeeded).
    std::atomic<bool> connect_success{false};

private:
    friend class base::RefCountedThreadSafe<ZobsClientWithVersion>;
    ~ZobsClientWithVersion() {}
};

typedef scoped_refptr<ZobsClientWithVersion> ZobsClientWithVersionPtr;

// 0 for an empty name; otherwise MurmurHash3_x86_32 (seed 0) of the name modulo
// zobs_max_client_num_per_ns (a flag value of 0 counts as 1).
uint64_t zobs_client_hash_id_by_name(const std::string& name);

// The pooled client of (nsid, hash_id), made or replaced when needed; *config then holds the
// configuration snapshot to read the bucket and prefix from. Null when the namespace's
// configuration cannot be had (its entry is dropped when the namespace is missing or deleted).
// May block on the configuration query and on the pool's mutex.
ZobsClientWithVersionPtr get_zobs_client(uint64_t nsid, uint64_t hash_id,
                                         NamespaceConfigSnapshot* config);

// The SDK client options of a pooled client at endpoint, from the flags of this moment.
zelno::zobs::cppsdk::ClientOptions pooled_client_options(const std::string& endpoint);

// The outcome of one operation, recorded on the pooled client that carried it when this record is
// destroyed: success or 100007 sets connect_success, 1001 counts one unreachable call.
class ZobsResponseStatus {
public:
    explicit ZobsResponseStatus(const ZobsClientWithVersionPtr& client) : _client(client) {}
    ~ZobsResponseStatus();

    base::Status status;

private:
    ZobsClientWithVersionPtr _client;

    ZobsResponseStatus(const ZobsResponseStatus&) = delete;
    ZobsResponseStatus& operator=(const ZobsResponseStatus&) = delete;
};

}  // namespace tovrafs
