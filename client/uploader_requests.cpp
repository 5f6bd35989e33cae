// The uploader's object-store operations: multipart parts, the whole-file put, appends and the
// block objects of block mode. Each builds one request for the executor and returns at once; the
// completion copies results out, maps the status and runs the caller's done once.

#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>

#include "base/logging.h"
#include "base/md5.h"
#include "common/block_mode_def.h"
#include "client/file_handle.h"
#include "client/uploader.h"
#include "common/closure_helper.h"
#include "common/objectstore/zobs_man.h"
#include "common/text_helpers.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

// ENOENT for a 404 answer, EIO otherwise, with the store's message unchanged.
void map_status(const base::Status& raw, base::Status* out) {
    out->set_error(raw.error_code() == ZOBS_KEY_NOT_EXIST ? ENOENT : EIO, raw.error_str());
}

// Fills done's status from the raw answer (OK stays OK) and runs it.
void finish(raft::Closure* done, const base::Status& raw) {
    if (raw.ok()) {
        done->status() = base::Status();
    } else {
        map_status(raw, &done->status());
    }
    done->Run();
}

}  // namespace

std::string Uploader::object_name() {
    return path_to_object_name(_fh->object_type(), _req_key.rpath);
}

ZOBSController* Uploader::make_controller(ZOBSRequestOptions* options,
                                          ThreadPool::Priority priority) {
    ZOBSController* cntl = new ZOBSController(_req_key.nsid, TaskId{0});
    cntl->options = options;
    cntl->priority = priority;
    return cntl;
}

void Uploader::init_multipart() {
    auto* options = new ZOBSController::InitMultipartOptions();
    options->object_name = object_name();
    ZOBSController* cntl = make_controller(options, ThreadPool::LOW_PRIORITY);
    const TovraRequestKey key = _req_key;
    issue_zobs_request(cntl, create_closure([this, key, cntl, options](base::Status& st) {
        std::unique_ptr<ZOBSController> cntl_guard(cntl);
        std::unique_ptr<ZOBSController::InitMultipartOptions> options_guard(options);
        if (!st.ok()) {
            LOG(ERROR) << "init_multipart failed, req_key: " << key << ", upload_id: "
                       << ", st: " << st;
            base::Status mapped;
            map_status(st, &mapped);
            end_upload(std::move(mapped));
            return;
        }
        LOG(INFO) << "init_multipart success, req_key: " << key
                  << ", upload_id: " << options->upload_id;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            _upload_id = options->upload_id;
            ++_uploading_cnt;
        }
        cntl_guard.reset();
        options_guard.reset();
        sync_slices();
    }));
}

bool Uploader::current_upload_id(std::string* upload_id, raft::Closure* done) {
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        *upload_id = _upload_id;
    }
    if (upload_id->empty()) {
        done->status().set_error(EABORT, "not init_multipart");
        done->Run();
        return false;
    }
    return true;
}

void Uploader::upload_part(int fd, const Segment& seg, raft::Closure* done,
                           std::string* new_etag) {
    std::string upload_id;
    if (!current_upload_id(&upload_id, done)) {
        return;
    }
    auto* options = new ZOBSController::UploadPartOptions();
    options->upload_id = upload_id;
    const int64_t slice_size = _fh->slice_size();
    options->object_name = object_name();
    options->part_number = static_cast<int32_t>(seg.start / slice_size + 1);
    options->fd = fd;
    options->off = seg.start % slice_size;
    options->size = static_cast<uint64_t>(seg.size());
    ZOBSController* cntl = make_controller(options, ThreadPool::LOW_PRIORITY);
    const TovraRequestKey key = _req_key;
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        if (st.ok()) {
            *new_etag = options->etag;
            LOG(INFO) << "upload_part success, req_key: " << key
                      << " part_number: " << options->part_number << ", seg: " << seg
                      << ", etag: " << options->etag << ", upload_id: " << options->upload_id;
        } else {
            LOG(ERROR) << "upload_part failed, req_key: " << key
                       << " part_number: " << options->part_number
                       << ", upload_id: " << options->upload_id << ", seg: " << seg
                       << ", st: " << st;
        }
        delete cntl;
        delete options;
        finish(done, st);
    }));
}

void Uploader::copy_part(const Segment& seg, raft::Closure* done, std::string* new_etag,
                         int64_t* zobs_error) {
    std::string upload_id;
    if (!current_upload_id(&upload_id, done)) {
        return;
    }
    auto* options = new ZOBSController::CopyPartOptions();
    options->upload_id = upload_id;
    const int64_t slice_size = _fh->slice_size();
    options->dst_nsid = _req_key.nsid;
    options->src_object_name = object_name();
    options->dst_object_name = options->src_object_name;
    options->off = seg.start;
    options->size = static_cast<uint64_t>(seg.size());
    options->part_number = static_cast<int32_t>(seg.start / slice_size + 1);
    ZOBSController* cntl = make_controller(options, ThreadPool::LOW_PRIORITY);
    const TovraRequestKey key = _req_key;
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        if (st.ok()) {
            *new_etag = options->etag;
            LOG(INFO) << "copy_part success, req_key: " << key
                      << ", part_number: " << options->part_number << ", seg: " << seg
                      << ", etag: " << options->etag << ", upload_id: " << options->upload_id;
        } else {
            if (st.error_code() == 400 && zobs_error != nullptr) {
                *zobs_error = EREQZOBSBADREQ;
            }
            LOG(ERROR) << "copy_part failed, req_key: " << key
                       << ", part_number: " << options->part_number
                       << ", upload_id: " << options->upload_id << ", seg: " << seg
                       << ", st: " << st;
        }
        delete cntl;
        delete options;
        finish(done, st);
    }));
}

namespace {

// The etag a store gives the object completed from parts (the MD5 of the parts' binary MD5s,
// then "-" and the number of parts); empty when a part's etag is not a hex MD5.
std::string multipart_etag(const std::vector<std::pair<int, std::string>>& parts) {
    std::string digests;
    for (const auto& part : parts) {
        const std::string hex = zelno::zobs::cppsdk::unquote_etag(part.second);
        if (hex.size() != 32) {
            return std::string();
        }
        for (size_t i = 0; i < hex.size(); i += 2) {
            char* end = nullptr;
            const std::string byte = hex.substr(i, 2);
            const long value = strtol(byte.c_str(), &end, 16);
            if (end != byte.c_str() + 2) {
                return std::string();
            }
            digests.push_back(static_cast<char>(value));
        }
    }
    return base::MD5String(digests) + "-" + std::to_string(parts.size());
}

// After a completion answered 404 (a retry of a completion whose reply was lost finds the upload
// gone): whether the object is the one these parts make, by its etag. on_done(same, etag).
void check_completed_object(uint64_t nsid, const std::string& object_name,
                            const std::vector<std::pair<int, std::string>>& parts,
                            std::function<void(bool, const std::string&)> on_done) {
    const std::string expected = multipart_etag(parts);
    if (expected.empty()) {
        on_done(false, std::string());
        return;
    }
    auto* options = new ZOBSController::HeadOptions();
    options->object_name = object_name;
    options->meta = new ZOBSObjectMetaData();
    ZOBSController* cntl = new ZOBSController(nsid, TaskId{0});
    cntl->options = options;
    cntl->priority = ThreadPool::URGENT_PRIORITY;
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        const std::string etag = st.ok() ? zelno::zobs::cppsdk::unquote_etag(options->meta->etag()) : std::string();
        const bool same = st.ok() && strcasecmp(etag.c_str(), expected.c_str()) == 0;
        delete options->meta;
        delete options;
        delete cntl;
        on_done(same, etag);
    }));
}

}  // namespace

void Uploader::complete_multipart(std::vector<std::string>&& etags, raft::Closure* done,
                                  std::string* new_etag) {
    auto* options = new ZOBSController::CompleteMultipartOptions();
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        options->upload_id = _upload_id;
    }
    options->object_name = object_name();
    for (size_t i = 0; i < etags.size(); ++i) {
        options->part_list.emplace_back(static_cast<int>(i + 1), std::move(etags[i]));
    }
    ZOBSController* cntl = make_controller(options, ThreadPool::URGENT_PRIORITY);
    const TovraRequestKey key = _req_key;
    const uint64_t nsid = _req_key.nsid;
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        auto completed = [=](const std::string& etag) {
            *new_etag = etag;
            std::lock_guard<zthread::Mutex> guard(_mutex);
            if (_upload_id == options->upload_id) {
                _upload_id.clear();
            }
        };
        if (st.ok()) {
            LOG(INFO) << "complete_multipart success, req_key: " << key
                      << ", upload_id: " << options->upload_id;
            completed(options->etag);
        } else if (st.error_code() == ZOBS_KEY_NOT_EXIST) {
            const base::Status raw = st;
            check_completed_object(
                nsid, options->object_name, options->part_list,
                [=](bool same, const std::string& etag) {
                    if (same) {
                        LOG(NOTICE) << "complete_multipart found the upload completed already, "
                                    << "req_key: " << key << ", upload_id: " << options->upload_id
                                    << ", etag: " << etag;
                        completed(etag);
                    } else {
                        LOG(ERROR) << "complete_multipart failed, req_key: " << key
                                   << ", upload_id: " << options->upload_id << ", st: " << raw
                                   << ", object etag: " << etag;
                    }
                    delete cntl;
                    delete options;
                    finish(done, same ? base::Status() : raw);
                });
            return;
        } else {
            // The id stays: the next upload of the file continues the same multipart upload.
            LOG(ERROR) << "complete_multipart failed, req_key: " << key
                       << ", upload_id: " << options->upload_id << ", st: " << st;
        }
        delete cntl;
        delete options;
        finish(done, st);
    }));
}

base::Status Uploader::list_parts(std::vector<PartSummary>* part_summaries) {
    ZOBSController::ListPartsOptions options;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        options.upload_id = _upload_id;
    }
    options.object_name = object_name();
    options.marker = 0;
    options.max_parts = FLAGS_tovrafs_list_parts_max;
    options.is_truncated = true;
    base::Status result;
    while (options.is_truncated) {
        ZOBSController cntl(_req_key.nsid, TaskId{0});
        cntl.options = &options;
        cntl.priority = ThreadPool::HIGH_PRIORITY;
        raft::SynchronizedClosure done;
        issue_zobs_request(&cntl, &done);
        done.wait();
        if (!done.status().ok()) {
            map_status(done.status(), &result);
            break;
        }
        for (PartSummary& part : options.part_summaries) {
            part_summaries->push_back(std::move(part));
        }
        options.part_summaries.clear();
        options.marker = options.next_marker;
    }
    if (result.ok()) {
        LOG(INFO) << "list_parts success" << ", req_key: " << _req_key
                  << ", upload_id: " << options.upload_id;
    } else {
        LOG(ERROR) << "list_parts failed" << ", req_key: " << _req_key
                   << ", upload_id: " << options.upload_id;
    }
    return result;
}

void Uploader::abort_multipart(const TovraRequestKey& req_key, const std::string& upload_id) {
    auto* options = new ZOBSController::AbortMultipartOptions();
    options->object_name = object_name();
    options->upload_id = upload_id;
    ZOBSController* cntl = make_controller(options, ThreadPool::LOW_PRIORITY);
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        if (st.ok()) {
            LOG(INFO) << "abort_multipart success, req_key: " << req_key
                      << ", upload_id: " << upload_id;
        } else {
            LOG(ERROR) << "abort_multipart failed, req_key: " << req_key
                       << ", upload_id: " << upload_id << ", st: " << st;
        }
        delete cntl;
        delete options;
    }));
}

void Uploader::put_slice(int fd, const Segment& seg, raft::Closure* done, std::string* new_etag) {
    auto* options = new ZOBSController::PutOptions();
    const int64_t slice_size = _fh->slice_size();
    if (_fh->block_mode()) {
        // The handle's record, not a request's copy: slices are also sent outside requests (disk
        // collection), and a commit may have given a new file its inode since.
        options->object_name = BlockModeDef::generate_object_id(_fh->inode(), seg.start);
    } else {
        options->object_name = object_name();
    }
    options->fd = fd;
    options->offset = seg.start % slice_size;
    options->size = seg.size() > 0 ? static_cast<uint64_t>(seg.size()) : 0;
    ZOBSController* cntl = make_controller(options, ThreadPool::LOW_PRIORITY);
    const TovraRequestKey key = _req_key;
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        if (st.ok()) {
            *new_etag = options->etag;
            LOG(INFO) << "put_slice success, req_key: " << key << ", fd: " << fd
                      << ", seg: " << seg;
        } else {
            LOG(ERROR) << "put_slice failed, req_key: " << key << ", fd: " << fd
                       << ", seg: " << seg << ", st: " << st;
        }
        delete cntl;
        delete options;
        finish(done, st);
    }));
}

void Uploader::delete_slice(const Segment& seg, raft::Closure* done) {
    LOG_IF(FATAL, !_fh->block_mode()) << "Check failed: _fh->block_mode(). req_key: " << _req_key;
    delete_object(BlockModeDef::generate_object_id(_fh->inode(), seg.start), seg, done);
}

void Uploader::delete_file_object(raft::Closure* done) {
    delete_object(object_name(), Segment(), done);
}

void Uploader::delete_object(const std::string& object_name, const Segment& seg,
                             raft::Closure* done) {
    auto* options = new ZOBSController::DeleteOptions();
    options->object_name = object_name;
    ZOBSController* cntl = make_controller(options, ThreadPool::LOW_PRIORITY);
    const TovraRequestKey key = _req_key;
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        if (st.ok() || st.error_code() == ZOBS_KEY_NOT_EXIST) {
            LOG(INFO) << "delete_slice success, req_key: " << key
                      << ", object_name: " << options->object_name << ", seg: " << seg
                      << ", st: " << st;
            done->status() = base::Status();
        } else {
            LOG(ERROR) << "delete_slice failed, req_key: " << key
                       << ", object_name: " << options->object_name << ", seg: " << seg
                       << ", st: " << st;
            done->status().set_error(EIO, st.error_str());
        }
        delete cntl;
        delete options;
        done->Run();
    }));
}

void Uploader::list_slices(uint64_t ino, int start_idx, std::vector<std::string>* etags,
                           raft::Closure* done) {
    LOG_IF(FATAL, !_fh->block_mode()) << "Check failed: _fh->block_mode(). req_key: " << _req_key;
    auto* options = new ZOBSController::ListOptions();
    options->prefix = BlockModeDef::generate_batch_prefix(ino, start_idx);
    options->max_count = BlockModeDef::BATCH_FETCH_SIZE;
    ZOBSController* cntl = make_controller(options, ThreadPool::HIGH_PRIORITY);
    const TovraRequestKey key = _req_key;
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        if (!st.ok() && st.error_code() != ZOBS_KEY_NOT_EXIST) {
            LOG(ERROR) << "list_slices failed, req_key: " << key << ", ino: " << ino
                       << ", prefix: " << options->prefix << ", start_idx: " << start_idx
                       << ", st: " << st;
            done->status().set_error(EIO, st.error_str());
        } else {
            LOG(INFO) << "list_slices success, req_key: " << key << ", ino: " << ino
                      << ", prefix: " << options->prefix << ", start_idx: " << start_idx
                      << ", slice_size: " << options->object_summaries.size() << ", st: " << st;
            // Every entry is rewritten: a slice deleted since an earlier listing reads empty.
            etags->assign(BlockModeDef::BATCH_FETCH_SIZE, std::string());
            if (st.ok()) {
                const int64_t base_idx =
                    static_cast<int64_t>(start_idx) * BlockModeDef::BATCH_FETCH_SIZE;
                for (const ObjectSummary& object : options->object_summaries) {
                    uint32_t idx = 0;
                    if (!BlockModeDef::parse_object_id(object.key, ino, &idx)) {
                        LOG(FATAL) << "Check failed: BlockModeDef::parse_object_id(it->key, ino, "
                                      "&next_idx). invalid object format key: "
                                   << object.key << ", inode " << ino;
                        continue;
                    }
                    const int64_t entry = static_cast<int64_t>(idx) - base_idx;
                    if (entry < 0 || entry >= BlockModeDef::BATCH_FETCH_SIZE) {
                        LOG(FATAL) << "Check failed: idx < BlockModeDef::BATCH_FETCH_SIZE. idx: "
                                   << entry;
                        continue;
                    }
                    (*etags)[entry] = object.etag;
                }
            }
            done->status() = base::Status();
        }
        delete cntl;
        delete options;
        done->Run();
    }));
}

namespace {

// Whether the object's bytes [seg.start, seg.end] equal the slice cache file's: a 409 answer that
// finds the object longer than the segment is accepted only when what it holds is this file's.
void check_appended_bytes(uint64_t nsid, const std::string& object_name, int fd,
                          const Segment& seg, int64_t slice_size,
                          std::function<void(bool)> on_done) {
    auto* options = new ZOBSController::GetOptions();
    options->object_name = object_name;
    options->offset = seg.start;
    options->size = static_cast<uint64_t>(seg.size());
    ZOBSController* cntl = new ZOBSController(nsid, TaskId{0});
    cntl->options = options;
    cntl->priority = ThreadPool::HIGH_PRIORITY;
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        bool same = false;
        if (st.ok() && options->data.size() == static_cast<size_t>(seg.size())) {
            std::string local(static_cast<size_t>(seg.size()), '\0');
            const ssize_t n = pread(fd, &local[0], local.size(), seg.start % slice_size);
            same = n == static_cast<ssize_t>(local.size()) && options->data.to_string() == local;
        }
        delete cntl;
        delete options;
        on_done(same);
    }));
}

}  // namespace

void Uploader::append_slice(uint64_t ino, int fd, const Segment& seg, raft::Closure* done,
                            std::string* new_etag, int64_t* zobs_error, ZOBSController* cntl,
                            ZOBSController::AppendOptions* options) {
    const int64_t slice_size = _fh->slice_size();
    if (options == nullptr) {
        options = new ZOBSController::AppendOptions();
        options->object_name = object_name();
        options->fd = fd;
        options->offset = seg.start % slice_size;
        options->size = seg.size() > 0 ? static_cast<uint64_t>(seg.size()) : 0;
        // Always explicit, offset 0 included: the store must refuse an append that would land
        // anywhere but where this file's bytes end.
        options->next_append_offset = seg.start;
        options->meta = new ZOBSObjectMetaData();
        options->meta->set_user_meta("tovrafs-spawn-uuid", std::to_string(ino));
    }
    if (cntl == nullptr) {
        cntl = make_controller(options, ThreadPool::LOW_PRIORITY);
    }
    const TovraRequestKey key = _req_key;
    const uint64_t nsid = _req_key.nsid;
    issue_zobs_request(cntl, create_closure([=](base::Status& st) {
        auto release = [cntl, options]() {
            delete options->meta;
            delete options;
            delete cntl;
        };
        auto fail = [=](const base::Status& raw) {
            LOG(ERROR) << "append_slice failed, req_key: " << key << ", fd: " << fd
                       << ", seg: " << seg << ", st: " << raw;
            release();
            finish(done, raw);
        };
        auto succeed = [=]() {
            LOG(INFO) << "append_slice success, req_key: " << key << ", fd: " << fd
                      << ", seg: " << seg << ", new_etag: " << options->etag;
            *new_etag = options->etag;
            release();
            finish(done, base::Status());
        };
        if (st.ok()) {
            succeed();
            return;
        }
        if (st.error_code() == ZOBS_CONFLICT) {
            const int64_t next = options->next_append_offset;
            if (seg.end < next) {
                if (seg.size() <= 0) {
                    // An empty file's object must be empty: a longer one is not this file's.
                    if (zobs_error != nullptr) {
                        *zobs_error = EREQZOBSCONFLICT;
                    }
                    fail(st);
                    return;
                }
                const std::string name = options->object_name;
                check_appended_bytes(nsid, name, fd, seg, slice_size, [=](bool same) {
                    if (same) {
                        LOG(NOTICE) << "discard to append_slice and return success, req_key:"
                                    << key << ", seg: " << seg;
                        succeed();
                        return;
                    }
                    if (zobs_error != nullptr) {
                        *zobs_error = EREQZOBSCONFLICT;
                    }
                    fail(st);
                });
                return;
            }
            if (seg.start <= next) {
                LOG(NOTICE) << "continue to append_slice with new start, req_key:" << key
                            << ", seg: " << seg << ", new_offset:" << next;
                options->offset = next % slice_size;
                const int64_t rest = seg.end - next + 1;
                options->size = rest > 0 ? static_cast<uint64_t>(rest) : 0;
                options->next_append_offset = next;
                append_slice(ino, fd, seg, done, new_etag, zobs_error, cntl, options);
                return;
            }
            if (zobs_error != nullptr) {
                *zobs_error = EREQZOBSCONFLICT;
            }
            fail(st);
            return;
        }
        if (zobs_error != nullptr) {
            if (st.error_code() == 403) {
                *zobs_error = EREQZOBSFORBID;
            } else if (st.error_code() == 400) {
                *zobs_error = EREQZOBSBADREQ;
            } else if (st.error_code() == ZOBS_KEY_NOT_EXIST) {
                *zobs_error = ENOZOBSOBJ;
            }
        }
        fail(st);
    }));
}

}  // namespace tovrafs
