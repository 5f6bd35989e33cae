// The cluster backend's data reads: the choice between the data servers and the bucket, the
// data-server road with its fallback to the bucket, the bucket road, and the record of block
// groups that keep failing.

#include <errno.h>
#include <limits.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "common/block_mode_def.h"
#include "client/cluster_backend.h"
#include "client/cluster_backend_call.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/data_client.h"
#include "common/namespace_config.h"
#include "common/objectstore/zobs_man.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

DEFINE_int32(tovrafs_client_read_zobs_fraction, 0, "read zobs rate is 1/read_zobs_fraction");
DEFINE_bool(tovrafs_client_enable_read_zobs, true, "enable read from zobs or not");
DEFINE_int32(tovrafs_client_read_fail_after_second, 0,
             "read failed when a bg failed lasts these seconds , used for check_tool");

namespace tovrafs {

namespace {

const char* const kSpawnUuidKey = "tovrafs-spawn-uuid";

// Where the data servers answered reads from: their own cache, or the bucket.
struct ReadSourceMetrics {
    zvar::Adder<int64_t> hit{"tovrafs_client", "read_ds_hit_count"};
    zvar::PerSecond<zvar::Adder<int64_t>> hit_rate{"tovrafs_client", "read_ds_hit", &hit};
    zvar::Adder<int64_t> miss{"tovrafs_client", "read_ds_miss_count"};
    zvar::PerSecond<zvar::Adder<int64_t>> miss_rate{"tovrafs_client", "read_ds_miss", &miss};
};

ReadSourceMetrics& read_source_metrics() {
    // Lives as long as the process: completions may still record while it exits.
    static ReadSourceMetrics* const metrics = new ReadSourceMetrics;
    return *metrics;
}

// The name of the file (a directory's ends with "/") on the data servers and in the bucket.
std::string object_key(const std::string& rpath, ObjectType type) {
    std::string key = rpath.empty() ? std::string() : rpath.substr(1);
    if (type == OBJECT_TYPE_DIR) {
        key += '/';
    }
    return key;
}

int64_t positive_flag(int32_t value) { return value > 0 ? value : 1; }

// The end of the data-server block and of the chunk that offset lies in, whichever comes first:
// one data-server request serves one chunk, and one bucket object in block mode holds one block.
int64_t read_boundary(int64_t offset) {
    const int64_t block = positive_flag(FLAGS_tovrafs_dataserver_block_size);
    const int64_t chunk = positive_flag(FLAGS_tovrafs_client_chunk_size);
    return std::min((offset / block + 1) * block, (offset / chunk + 1) * chunk);
}

// One read over several blocks: each piece reads into its own buffer and version, and the last to
// finish completes the caller.
struct SplitRead {
    struct Piece {
        int64_t offset = 0;
        uint64_t size = 0;
        std::string etag;
        base::IOBuf buf;
        DataSource source = DATA_SOURCE_LOCAL;
        base::Status status;
    };

    std::vector<Piece> pieces;
    std::atomic<size_t> remaining{0};
    std::string* etag = nullptr;
    base::IOBuf* buf = nullptr;
    DataSource* source = nullptr;
    raft::Closure* done = nullptr;

    // The first failure in file order wins, with its version. Bytes are handed over when every
    // piece carried some (success or EEXPIRE). Pieces that came from different versions make the
    // whole read EEXPIRE: the caller must not take their bytes as one file.
    void finish() {
        const Piece* failed = nullptr;
        bool has_bytes = true;
        for (const Piece& piece : pieces) {
            const int code = piece.status.error_code();
            if (code != 0 && failed == nullptr) {
                failed = &piece;
            }
            has_bytes = has_bytes && (code == 0 || code == EEXPIRE);
        }
        if (has_bytes) {
            for (Piece& piece : pieces) {
                buf->append(piece.buf);
            }
        }
        if (source != nullptr) {
            for (const Piece& piece : pieces) {
                if (piece.source == DATA_SOURCE_ZOBS) {
                    *source = DATA_SOURCE_ZOBS;
                }
            }
        }
        if (failed != nullptr) {
            *etag = failed->etag;
            done->status() = failed->status;
        } else {
            const std::string* version = nullptr;
            for (const Piece& piece : pieces) {
                if (piece.etag.empty()) {
                    continue;
                }
                if (version != nullptr && *version != piece.etag) {
                    done->status().set_error(EEXPIRE, "etag changed during the read");
                }
                version = &piece.etag;
            }
            if (version != nullptr) {
                *etag = *version;
            }
        }
        done->Run();
    }
};

}  // namespace

// --- failing block groups ---

bool FailedBgMap::as_failed(BgId id) {
    return as_failed(id, base::cpuwide_time_ns() / 1000000000);
}

bool FailedBgMap::as_failed(BgId id, int64_t now_s) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    auto inserted = _map.emplace(id, now_s);
    if (inserted.second) {
        return false;
    }
    return now_s - inserted.first->second > FLAGS_tovrafs_client_read_fail_after_second;
}

void FailedBgMap::remove(BgId id) {
    std::unique_lock<zthread::Mutex> lock(_mutex);
    _map.erase(id);
}

// --- choosing the road ---

bool TovraBackendClient::reads_from_zobs(const std::string& rpath) {
    const int32_t fraction = FLAGS_tovrafs_client_read_zobs_fraction;
    if (fraction <= 0) {
        return false;
    }
    if (fraction == 1) {
        return true;
    }
    // The standard library's string hash, as the data servers' placement uses: the choice
    // depends on the file alone, so every read of a file takes the same road.
    const uint64_t hash = std::hash<std::string>()(rpath);
    return (hash >> 48) % static_cast<uint64_t>(fraction) == 0;
}

uint32_t TovraBackendClient::pick_replica(uint64_t nsid, uint64_t seed, uint32_t* count) {
    NamespaceConfigReadPtr config;
    uint32_t replicas = 1;
    if (NamespaceConfigCache::GetInstance()->query(nsid, &config).ok() && config &&
        config->replica_size() > 0) {
        replicas = config->replica_size();
    }
    if (count != nullptr) {
        *count = replicas;
    }
    return static_cast<uint32_t>(seed % replicas);
}

void TovraBackendClient::read(const TovraRequestKey& req_key, const Attribute& attr,
                              int64_t offset, uint64_t size, uint64_t replica_pick_seed,
                              bool force_read_from_zobs, std::string* etag, base::IOBuf* buf,
                              DataSource* source, raft::Closure* done) {
    if (size == 0) {
        done->Run();
        return;
    }
    if (offset < 0 || size > static_cast<uint64_t>(INT64_MAX - offset)) {
        LOG(WARNING) << "invalid read range, req_key: " << req_key << ", offset: " << offset
                     << ", size: " << size;
        done->status().set_error(EINVAL, "invalid read range");
        done->Run();
        return;
    }
    const int64_t end = offset + static_cast<int64_t>(size);
    if (end <= read_boundary(offset)) {
        read_block(req_key, attr, offset, size, replica_pick_seed, force_read_from_zobs, etag,
                   buf, source, done);
        return;
    }
    auto* split = new SplitRead;
    for (int64_t piece_offset = offset; piece_offset < end;) {
        const int64_t piece_end = std::min(end, read_boundary(piece_offset));
        SplitRead::Piece piece;
        piece.offset = piece_offset;
        piece.size = static_cast<uint64_t>(piece_end - piece_offset);
        piece.etag = *etag;
        piece.source = source != nullptr ? *source : DATA_SOURCE_LOCAL;
        split->pieces.push_back(std::move(piece));
        piece_offset = piece_end;
    }
    const size_t count = split->pieces.size();
    split->remaining.store(count);
    split->etag = etag;
    split->buf = buf;
    split->source = source;
    split->done = done;
    // The last completion frees split, possibly inside this loop: nothing of it is read after the
    // last piece is handed over.
    for (size_t i = 0; i < count; ++i) {
        SplitRead::Piece* piece = &split->pieces[i];
        read_block(req_key, attr, piece->offset, piece->size, replica_pick_seed,
                   force_read_from_zobs, &piece->etag, &piece->buf, &piece->source,
                   create_closure([split, piece](base::Status& st) {
                       piece->status = st;
                       if (split->remaining.fetch_sub(1) == 1) {
                           split->finish();
                           delete split;
                       }
                   }));
    }
}

void TovraBackendClient::read_block(const TovraRequestKey& req_key, const Attribute& attr,
                                    int64_t offset, uint64_t size, uint64_t replica_pick_seed,
                                    bool force_read_from_zobs, std::string* etag,
                                    base::IOBuf* buf, DataSource* source, raft::Closure* done) {
    if (force_read_from_zobs || reads_from_zobs(req_key.rpath)) {
        read_from_zobs(req_key, attr, etag, offset, size, buf, done);
        return;
    }
    read_from_dataserver(req_key, attr, offset, size, replica_pick_seed, etag, buf, source, done);
}

// --- the data servers ---

void TovraBackendClient::read_from_dataserver(const TovraRequestKey& req_key,
                                              const Attribute& attr, int64_t offset,
                                              uint64_t size, uint64_t replica_pick_seed,
                                              std::string* etag, base::IOBuf* buf,
                                              DataSource* source, raft::Closure* done) {
    uint32_t count = 1;
    const uint32_t replica_index = pick_replica(req_key.nsid, replica_pick_seed, &count);
    const uint64_t rpc_log_id = next_log_id();
    auto* req = new ReadDataRequest;
    req->mutable_req_id()->set_log_id(rpc_log_id);
    req->set_key(object_key(req_key.rpath, attr.type));
    req->set_nsid(req_key.nsid);
    req->set_offset(offset);
    req->set_size(size);
    req->set_inode(static_cast<uint64_t>(attr.ino));
    req->set_bg_id(0);
    req->mutable_version()->set_etag(*etag);
    auto* resp = new ReadDataResponse;
    const size_t size_before = buf->size();
    read_data(
        req, resp, replica_index, count, buf,
        create_pb_closure([this, &req_key, done, req, resp, rpc_log_id, offset, size, buf, etag,
                           source, attr, size_before]() {
            const int code = resp->status().errcode();
            if (code != EOK && code != EEXPIRE) {
                // Bytes of a failed attempt must not precede the fallback's.
                if (buf->size() > size_before) {
                    buf->pop_back(buf->size() - size_before);
                }
                if (FLAGS_tovrafs_client_read_fail_after_second > 0 && req->bg_id() != 0 &&
                    _bg_map.as_failed(req->bg_id())) {
                    LOG(ERROR) << "read failed for dataserver error too long, rpc_log_id: "
                               << rpc_log_id << ", req_key: " << req_key << ", offset: " << offset
                               << ", size: " << size
                               << ", st: " << wire_status_text(resp->status());
                    done->status().set_error(EIO, "dataserver error too long");
                    done->Run();
                } else {
                    LOG(WARNING) << "read failed, try to read from zobs, rpc_log_id: "
                                 << rpc_log_id << ", req_key: " << req_key
                                 << ", offset: " << offset << ", size: " << size
                                 << ", st: " << wire_status_text(resp->status());
                    read_from_zobs(req_key, attr, etag, offset, size, buf, done);
                }
                delete req;
                delete resp;
                return;
            }
            LOG(INFO) << "read success, req_key: " << req_key << ", rpc_log_id: " << rpc_log_id
                      << ", offset: " << offset << ", size: " << size
                      << ", read_size: " << buf->size() - size_before
                      << ", st: " << wire_status_text(resp->status());
            if (FLAGS_tovrafs_client_read_fail_after_second > 0) {
                _bg_map.remove(req->bg_id());
            }
            // Without an expected version any version is the one wanted.
            const int result = etag->empty() ? 0 : code;
            if (resp->version().etag() != *etag) {
                etag->swap(*resp->mutable_version()->mutable_etag());
            }
            if (result != 0) {
                done->status().set_error(result, resp->status().errmsg());
            }
            if (resp->has_data_source()) {
                if (resp->data_source() == DATA_SOURCE_ZOBS) {
                    read_source_metrics().miss << 1;
                    if (source != nullptr) {
                        *source = DATA_SOURCE_ZOBS;
                    }
                } else {
                    read_source_metrics().hit << 1;
                }
            }
            delete req;
            delete resp;
            done->Run();
        }));
}

// --- the bucket ---

void TovraBackendClient::read_from_zobs(const TovraRequestKey& req_key, const Attribute& attr,
                                        std::string* etag, int64_t offset, uint64_t size,
                                        base::IOBuf* buf, raft::Closure* done) {
    if (!FLAGS_tovrafs_client_enable_read_zobs) {
        done->status().set_error(EIO, "not enable to read from zobs");
        done->Run();
        return;
    }
    bool block_mode = false;
    {
        NamespaceConfigReadPtr config;
        if (!NamespaceConfigCache::GetInstance()->query(req_key.nsid, &config).ok() || !config) {
            done->status().set_error(EIO, "ns not found");
            done->Run();
            return;
        }
        block_mode = config->block_mode();
    }
    auto* options = new ZOBSController::GetOptions;
    auto* meta = new ObjectMetaData;
    options->meta = meta;
    if (block_mode) {
        options->object_name = BlockModeDef::generate_object_id(static_cast<uint64_t>(attr.ino),
                                                                offset);
        options->offset = offset % positive_flag(FLAGS_tovrafs_dataserver_block_size);
    } else {
        options->object_name = object_key(req_key.rpath, attr.type);
        options->offset = offset;
    }
    options->size = size;
    auto* cntl = new ZOBSController(req_key.nsid, TaskId{0});
    cntl->options = options;
    cntl->priority = ThreadPool::URGENT_PRIORITY;
    issue_zobs_request(cntl, create_closure([&req_key, done, cntl, options, meta, attr, etag,
                                             offset, size, buf](base::Status& st) {
        const std::string& object_etag = meta->etag();
        const std::string& spawn_uuid = meta->user_meta(kSpawnUuidKey);
        const bool appendable = meta->object_type() == "Appendable";
        const std::string inode_text = std::to_string(attr.ino);
        if (!st.ok()) {
            if (st.error_code() == 416 && attr.type == OBJECT_TYPE_NORMAL_APPENDABLE &&
                (object_etag == *etag || (appendable && spawn_uuid == inode_text))) {
                LOG(WARNING) << "read failed with requested range not satisfied, req_key: "
                             << req_key << ", offset: " << offset << ", size: " << size
                             << ", uuid: " << spawn_uuid << ", etag: " << object_etag;
                *etag = object_etag;
                done->status().set_error(EEXPIRE,
                                         "appendable object requested range not satisfied");
            } else {
                LOG(WARNING) << "read failed, req_key: " << req_key << ", offset: " << offset
                             << ", size: " << size << ", st: " << StatusText(st);
                done->status().set_error(st.error_code() == 404 ? ENOENT : EIO,
                                         st.error_data());
            }
        } else {
            const size_t read_size = options->data.size();
            buf->append(options->data);
            if (etag->empty() || *etag == object_etag) {
                LOG(INFO) << "read success, req_key: " << req_key << ", offset: " << offset
                          << ", size: " << size << ", read_size: " << read_size
                          << ", st: " << StatusText(st);
            } else if (appendable && !spawn_uuid.empty()) {
                // An appendable object this file appended to keeps its identity in the spawn id
                // while its etag moves on.
                if (spawn_uuid == inode_text && read_size == size) {
                    LOG(INFO) << "read success with the same uuid, req_key: " << req_key
                              << ", offset: " << offset << ", size: " << size
                              << ", read_size: " << read_size << ", st: " << StatusText(st);
                } else {
                    LOG(WARNING) << "read failed with mismatched uuid or size, req_key: "
                                 << req_key << ", offset: " << offset << ", size: " << size
                                 << ", buf_size: " << read_size << ", uuid: " << inode_text
                                 << ", real_uuid: " << spawn_uuid;
                    *etag = object_etag;
                    done->status().set_error(EEXPIRE, "inode not match");
                }
            } else {
                LOG(WARNING) << "read failed, req_key: " << req_key << ", offset: " << offset
                             << ", size: " << size << ", etag: " << *etag
                             << ", real_etag: " << object_etag;
                *etag = object_etag;
                done->status().set_error(EEXPIRE, "etag not match");
            }
        }
        delete meta;
        delete options;
        delete cntl;
        done->Run();
    }));
}

// Registers the read metrics with the backend, before the first read.
void register_read_metrics() { read_source_metrics(); }

}  // namespace tovrafs
