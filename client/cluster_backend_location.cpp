// The cluster backend's block locations and warm-up: where a file's chunks are served, and asking
// the data servers to load a file's blocks before they are read.

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "base/logging.h"
#include "client/cluster_backend.h"
#include "client/cluster_backend_call.h"
#include "common/closure_helper.h"
#include "common/data_client.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"
#include "proto/redacted_text.h"

namespace tovrafs {

namespace {

// More chunks than this in one location query are refused: each costs a block record and a
// router lookup, and no file is that large (16 TiB at the default chunk size).
const uint64_t kMaxLocationChunks = 4u << 20;

std::string object_key_of(const std::string& rpath) {
    return rpath.empty() ? std::string() : rpath.substr(1);
}

// The host name of server (its address text when a reverse lookup finds none), without port.
std::string host_name(const base::EndPoint& server) {
    std::string host;
    if (base::endpoint2hostname(server, &host) != 0) {
        return base::ip2str(server.ip).c_str();
    }
    const size_t colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

}  // namespace

base::Status TovraBackendClient::get_location(const TovraRequestKey& req_key, off_t off,
                                              size_t len, std::vector<TovraBlock>* blocks) {
    const int64_t chunk = FLAGS_tovrafs_client_chunk_size > 0 ? FLAGS_tovrafs_client_chunk_size
                                                               : 1;
    if (len == 0 || off < 0 || len > static_cast<uint64_t>(INT64_MAX - off)) {
        return base::Status(EINVAL, "invalid location range");
    }
    const uint64_t first = static_cast<uint64_t>(off) / chunk;
    const uint64_t last = (static_cast<uint64_t>(off) + len - 1) / chunk;
    const uint64_t count = last - first + 1;
    if (count > kMaxLocationChunks) {
        return base::Status(EINVAL, "location range too long");
    }
    const uint32_t bg_num = pool_bg_num(false);
    if (bg_num == 0) {
        return base::Status(ENOTREADY, "cluster not ready");
    }
    const std::string key = object_key_of(req_key.rpath);
    SynchronizedClosure all_done;
    std::vector<scoped_router_t> routes(count);
    {
        ClosureGroup<false, 4u> group(count, &all_done);
        for (uint64_t i = 0; i < count; ++i) {
            const int64_t chunk_offset = static_cast<int64_t>((first + i) * chunk);
            BgRouterCache::GetInstance()->query(chunk_bg_id(key, chunk_offset, 0, bg_num), false,
                                                &routes[i], group.sub_done(i));
        }
        all_done.wait();
    }
    if (!all_done.status().ok()) {
        LOG(ERROR) << "fail to query bg info, req_key: " << req_key << ", off: " << off
                   << ", len: " << len << ", st: " << all_done.status();
        return all_done.status();
    }
    std::map<base::EndPoint, std::string> hosts;
    const std::string port = ":" + std::to_string(FLAGS_tovrafs_data_transfer_port);
    blocks->reserve(blocks->size() + count);
    for (uint64_t i = 0; i < count; ++i) {
        const base::EndPoint& server = routes[i]->server;
        auto host = hosts.find(server);
        if (host == hosts.end()) {
            host = hosts.emplace(server, host_name(server)).first;
        }
        TovraBlock block;
        block.names.push_back(std::string(base::ip2str(server.ip).c_str()) + port);
        block.hosts.push_back(host->second);
        block.off = static_cast<int64_t>((first + i) * chunk);
        block.len = chunk;
        VLOG(87) << "success get block locations, log_id: " << req_key.log_id
                 << ", block: TovraBlock{names:[" << block.names[0] << ", ], hosts:["
                 << block.hosts[0] << ", ], off: " << block.off << ", len: " << block.len;
        blocks->push_back(std::move(block));
    }
    return base::Status();
}

void TovraBackendClient::warmup(const TovraRequestKey& req_key, uint64_t ino, ObjectType type,
                                uint64_t lower_index, uint64_t upper_index,
                                uint64_t replica_pick_seed) {
    // While any share of reads goes to the bucket the data servers' caches are not the road.
    if (FLAGS_tovrafs_client_read_zobs_fraction > 0 || lower_index >= upper_index) {
        return;
    }
    const uint32_t bg_num = pool_bg_num(false);
    if (bg_num == 0) {
        LOG(WARNING) << "skip warmup, block group count unknown, req_key: " << req_key;
        return;
    }
    const uint32_t replica = pick_replica(req_key.nsid, replica_pick_seed, nullptr);
    std::string key = object_key_of(req_key.rpath);
    if (type == OBJECT_TYPE_DIR) {
        key += '/';
    }
    const std::string encoded_key = url_encode(key, true);
    const uint64_t block_size = FLAGS_tovrafs_dataserver_block_size > 0
                                    ? FLAGS_tovrafs_dataserver_block_size
                                    : 1;
    const uint64_t chunk = FLAGS_tovrafs_client_chunk_size > 0 ? FLAGS_tovrafs_client_chunk_size
                                                                : 1;
    for (uint64_t i = lower_index; i < upper_index; ++i) {
        auto* req = new WarmDataRequest;
        auto* resp = new WarmDataResponse;
        req->mutable_req_id()->set_log_id(next_log_id());
        req->set_uuid(uuid_gen());
        req->set_urgent(true);
        req->set_nsid(req_key.nsid);
        const uint64_t chunk_index = i * block_size / chunk;
        req->set_bg_id(chunk_bg_id(key, static_cast<int64_t>(chunk_index * chunk), replica,
                                   bg_num));
        char text[64];
        snprintf(text, sizeof(text), ":%" PRIu64 ":%" PRIu64, i, ino);
        req->add_keys(encoded_key + text);
        warm_data(req, resp, create_pb_closure([req, resp]() {
                      VLOG(87) << "warmup " << req->keys(0)
                               << ", response: " << redacted_short_text(*resp);
                      delete req;
                      delete resp;
                  }));
    }
}

}  // namespace tovrafs
