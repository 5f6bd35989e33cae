#include "common/objectstore/zobs_client_pool.h"

#include <errno.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "common/config.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/mutex.h"

DECLARE_int32(zobs_op_timeout_s);
DECLARE_int32(zobsman_low_threads);
DECLARE_int32(zobsman_high_threads);

DEFINE_int32(zobs_op_retry_times, 0, "zobs op max retry times, retry outside");
DEFINE_int32(zobs_op_max_parallel, 0, "zobs op max parallel, 0 means the default value");
DEFINE_bool(zobs_is_use_curl_pool, true, "whether use curl pool in zobs sdk client");
DEFINE_string(zobs_user_agent, "tovrafs", "user agent string to indentify dataflow");
DEFINE_int64(zobs_client_connect_unreachable_threshold, 3,
             "if a new zobs client network unreachable, delete it and recreate");
DEFINE_int64(zobs_client_request_unreachable_threshold, 10,
             "if a zobs client network unreachable, we will create new client and switch "
             "endpoint");
DEFINE_int64(zobs_client_max_lifetime_s, 3600, "if zobs client create time too old, renew");
DEFINE_uint64(zobs_max_client_num_per_ns, 2, "max client num for one namespace");

namespace tovrafs {

namespace {

bool is_not_negative(const char*, int64_t value) { return value >= 0; }

const bool g_connect_threshold_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_zobs_client_connect_unreachable_threshold, is_not_negative);
const bool g_request_threshold_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_zobs_client_request_unreachable_threshold, is_not_negative);
const bool g_lifetime_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_zobs_client_max_lifetime_s, is_not_negative);

typedef std::pair<uint64_t, uint64_t> ZobsClientKey;  // (namespace id, hash id)

struct LockedZobsClientMap {
    zthread::Mutex mtx;
    std::map<ZobsClientKey, ZobsClientWithVersionPtr> client_map;
};

// Built on first use and never destroyed: pool threads may still hold it while the process ends.
LockedZobsClientMap& zobs_client_map() {
    static LockedZobsClientMap* map = new LockedZobsClientMap;
    return *map;
}

int64_t monotonic_seconds() { return base::monotonic_time_ns() / 1000000000; }

// Whether the entry has to leave its endpoint for another of the namespace's endpoints.
bool should_switch_endpoint(const ZobsClientWithVersion& entry) {
    const int64_t lifetime_s = FLAGS_zobs_client_max_lifetime_s;
    if (lifetime_s != 0 && entry.create_time_s != 0 &&
        entry.create_time_s + lifetime_s < monotonic_seconds()) {
        return true;
    }
    const int64_t request_threshold = FLAGS_zobs_client_request_unreachable_threshold;
    if (request_threshold <= 0) {
        return false;
    }
    int64_t threshold = request_threshold;
    const int64_t connect_threshold = FLAGS_zobs_client_connect_unreachable_threshold;
    if (!entry.connect_success.load() && connect_threshold != 0) {
        threshold = std::min(request_threshold, connect_threshold);
    }
    return entry.unreachable_count.load() >= static_cast<uint64_t>(threshold);
}

// The host part of an endpoint: the text before its first ":" after any scheme.
std::string endpoint_host(const std::string& endpoint) {
    std::string rest = endpoint;
    const size_t scheme_end = rest.find("://");
    if (scheme_end != std::string::npos) {
        rest = rest.substr(scheme_end + 3);
    }
    return rest.substr(0, rest.find_first_of(":/"));
}

// Among the namespace's endpoints other than previous, the one on this host, else a random one.
std::string choose_endpoint(const NamespaceConfig& config, const std::string& previous) {
    if (config.source_endpoints_size() == 0) {
        return config.source_endpoint();
    }
    std::vector<std::string> candidates;
    for (const std::string& endpoint : config.source_endpoints()) {
        if (endpoint.empty() || endpoint == previous) {
            continue;
        }
        candidates.push_back(endpoint);
    }
    if (candidates.empty()) {
        candidates.push_back(previous);
    }
    const base::EndPoint local = get_local_addr();
    for (const std::string& candidate : candidates) {
        base::ip_t ip;
        if (base::hostname2ip(endpoint_host(candidate).c_str(), &ip) == 0 &&
            base::ip2int(ip) == base::ip2int(local.ip)) {
            return candidate;
        }
    }
    return candidates[base::fast_rand() % candidates.size()];
}

}  // namespace

uint64_t zobs_client_hash_id_by_name(const std::string& name) {
    if (name.empty()) {
        return 0;
    }
    uint32_t hash = 0;
    base::MurmurHash3_x86_32(name.data(), static_cast<int>(name.size()), 0, &hash);
    const uint64_t clients =
        FLAGS_zobs_max_client_num_per_ns == 0 ? 1 : FLAGS_zobs_max_client_num_per_ns;
    return hash % clients;
}

zelno::zobs::cppsdk::ClientOptions pooled_client_options(const std::string& endpoint) {
    zelno::zobs::cppsdk::ClientOptions options;
    options.endpoint = endpoint;
    options.user_agent = FLAGS_zobs_user_agent;
    options.timeout = FLAGS_zobs_op_timeout_s;
    options.retry = FLAGS_zobs_op_retry_times;
    options.max_parallel = FLAGS_zobs_op_max_parallel;
    options.is_use_curl_pool = FLAGS_zobs_is_use_curl_pool;
    if (options.is_use_curl_pool) {
        options.curl_pool_size = FLAGS_zobsman_low_threads + FLAGS_zobsman_high_threads;
    }
    // The pool switches endpoints itself; the SDK's own backup switch stays off.
    options.enable_auto_switch_endpoint = false;
    options.client_enable_cancel = false;
    return options;
}

ZobsClientWithVersionPtr get_zobs_client(uint64_t nsid, uint64_t hash_id,
                                         NamespaceConfigSnapshot* config) {
    LockedZobsClientMap& pool = zobs_client_map();
    const ZobsClientKey key(nsid, hash_id);
    const base::Status st = query_namespace_config(nsid, config);
    if (!st.ok()) {
        if (st.error_code() == ENOENT || st.error_code() == EINVAL) {
            std::lock_guard<zthread::Mutex> guard(pool.mtx);
            pool.client_map.erase(key);
        }
        return ZobsClientWithVersionPtr();
    }
    const NamespaceConfig& conf = **config;

    std::lock_guard<zthread::Mutex> guard(pool.mtx);
    std::string previous_endpoint;
    auto found = pool.client_map.find(key);
    if (found != pool.client_map.end()) {
        ZobsClientWithVersion* entry = found->second.get();
        if (conf.source_endpoints_size() > 1 && should_switch_endpoint(*entry)) {
            entry->version = 0;
            previous_endpoint = entry->endpoint;
            LOG(WARNING) << "try to switch zobs endpoint, nsid:" << nsid << ", hashid:" << hash_id;
        }
        if (entry->version == conf.version()) {
            return found->second;
        }
        pool.client_map.erase(found);
    }

    const std::string endpoint = choose_endpoint(conf, previous_endpoint);
    const ZobsConfig& zobs = conf.zobs_config();
    std::unique_ptr<zelno::zobs::cppsdk::Client> client(new zelno::zobs::cppsdk::Client(
        zelno::zobs::cppsdk::Credential(zobs.access_key_id(), zobs.access_key_secret(),
                                        zobs.sts_token()),
        pooled_client_options(endpoint)));
    ZobsClientWithVersionPtr entry(new ZobsClientWithVersion(std::move(client), conf.version(),
                                                             endpoint, monotonic_seconds()));
    pool.client_map[key] = entry;
    LOG(WARNING) << "bootstrap zobs client for nsid " << nsid << ", hash_id:" << hash_id
                 << ", endpoint:" << endpoint << ", previous_endpoint:"
                 << (previous_endpoint.empty() ? std::string("none") : previous_endpoint);
    return entry;
}

ZobsResponseStatus::~ZobsResponseStatus() {
    if (_client == nullptr) {
        return;
    }
    const int code = status.error_code();
    if (code == 0 || code == 100007) {
        _client->connect_success.exchange(true);
    } else if (code == 1001) {
        _client->unreachable_count.fetch_add(1);
    }
}

}  // namespace tovrafs
