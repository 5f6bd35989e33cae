#include "common/objectstore/s3/s3_client.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/objectstore/iobuf_streams.h"
#include "common/objectstore/zobs_man.h"
#include "common/text_helpers.h"
#include "cppsdk/include/zcesdk/io/file_stream.h"
#include "zthread/countdown_event.h"
#include "zthread/mutex.h"

DECLARE_int32(zobsman_low_threads);
DECLARE_int32(zobsman_high_threads);

DEFINE_int32(s3_sdk_log_level, 5,
             "s3 sdk log level, Off:0, Fatal:1, Error:2, Warn:3, Info:4, Debug:5, Trace:6");
DEFINE_int32(s3_op_timeout_s, 10, "s3 op timeout in seconds");
DEFINE_int32(s3_connect_timeout_s, 5, "s3 connect timeout in seconds");

namespace tovrafs {

namespace sdk = zelno::zobs::cppsdk;

namespace {

// A multi-object delete names at most this many keys (the service's limit).
const size_t kMaxKeysPerDelete = 1000;

struct LockedClientMap {
    zthread::Mutex mtx;
    std::map<uint64_t, S3ClientWithVersionPtr> client_map;
};

// Built on first use and never destroyed: pool threads may still use it while the process ends.
LockedClientMap& s3_client_map() {
    static LockedClientMap* map = new LockedClientMap;
    return *map;
}

// One operation's hold on its namespace.
class S3Call {
public:
    bool open(uint64_t nsid) {
        _client = S3Client::get_s3_client(nsid, &_config);
        if (_client == nullptr) {
            LOG(ERROR) << "fail to get client for nsid " << nsid;
            return false;
        }
        return true;
    }
    static base::Status invalid_nsid() { return base::Status(EINVAL, "Invalid nsid"); }

    S3HttpClient* client() const { return _client->client.get(); }
    const std::string& bucket() const { return _config->zobs_config().bucket_name(); }
    std::string key(const std::string& name) const { return _config->source_prefix() + name; }

private:
    NamespaceConfigSnapshot _config;
    S3ClientWithVersionPtr _client;
};

base::Status to_status(const S3Outcome& outcome) {
    if (outcome.ok()) {
        return base::Status();
    }
    return base::Status(outcome.response_code, outcome.error_code);
}

// The bucket and key of an object of another namespace (destination of a copy); false when its
// configuration cannot be had.
bool destination(uint64_t dst_nsid, const std::string& name, std::string* bucket,
                 std::string* key) {
    NamespaceConfigSnapshot config;
    if (!query_namespace_config(dst_nsid, &config).ok()) {
        return false;
    }
    *bucket = config->zobs_config().bucket_name();
    *key = config->source_prefix() + name;
    return true;
}

// The body of size bytes of fd from off (a negative signed size: the rest of the file); EIO when
// the range is not all there.
base::Status file_range_body(int fd, off_t off, uint64_t size,
                             std::unique_ptr<sdk::InputStream>* body) {
    const int64_t length = static_cast<int64_t>(size);
    struct stat file;
    if (fstat(fd, &file) != 0) {
        return base::Status(EIO, "cannot stat the body's file: %s", berror(errno));
    }
    if (length >= 0 && off + length > file.st_size) {
        return base::Status(EIO, "file range beyond end of file");
    }
    body->reset(new sdk::FileInputStream(fd, off, length, false));
    return base::Status();
}

S3UserMeta user_meta_of(const ObjectMetaData* meta) {
    return meta == nullptr ? S3UserMeta() : S3UserMeta(meta->user_meta());
}

std::string http_date(time_t seconds) {
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[64];
    strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

}  // namespace

std::string query_range(off_t off, size_t size) {
    if (size == 0) {
        LOG(ERROR) << "Check failed: size > 0. ";
    }
    return "bytes=" + std::to_string(static_cast<int64_t>(off)) + "-" +
           std::to_string(static_cast<uint64_t>(off) + size - 1);
}

std::string copy_source(const std::string& bkt, const std::string& obj) { return bkt + "/" + obj; }

void init_zobs_meta(ObjectMetaData* meta, const S3ObjectInfo& result) {
    meta->clear();
    meta->set_content_type(result.content_type);
    for (const auto& pair : result.user_meta) {
        meta->set_user_meta(pair.first, pair.second);
    }
    sdk::StringMap headers;
    headers["content-length"] = std::to_string(result.content_length);
    headers["etag"] = result.etag;
    headers["last-modified"] = http_date(result.last_modified);
    meta->set_by_header(headers);
}

S3Client::S3Client() { set_s3_log_level(FLAGS_s3_sdk_log_level); }

S3Client::~S3Client() {}

S3ClientWithVersionPtr S3Client::get_s3_client(uint64_t nsid, NamespaceConfigSnapshot* config) {
    LockedClientMap& cache = s3_client_map();
    const base::Status st = query_namespace_config(nsid, config);
    if (!st.ok()) {
        if (st.error_code() == ENOENT || st.error_code() == EINVAL) {
            std::lock_guard<zthread::Mutex> guard(cache.mtx);
            cache.client_map.erase(nsid);
        }
        return S3ClientWithVersionPtr();
    }
    const NamespaceConfig& conf = **config;
    std::lock_guard<zthread::Mutex> guard(cache.mtx);
    auto found = cache.client_map.find(nsid);
    if (found != cache.client_map.end()) {
        if (found->second->version == conf.version()) {
            return found->second;
        }
        cache.client_map.erase(found);
    }
    S3ClientConfiguration configuration;
    configuration.endpoint = conf.source_endpoint();
    configuration.access_key_id = conf.zobs_config().access_key_id();
    configuration.secret_access_key = conf.zobs_config().access_key_secret();
    configuration.request_timeout_ms = FLAGS_s3_op_timeout_s * 1000;
    configuration.connect_timeout_ms = FLAGS_s3_connect_timeout_s * 1000;
    configuration.max_connections = FLAGS_zobsman_low_threads + FLAGS_zobsman_high_threads;
    S3ClientWithVersionPtr entry(new S3ClientWithVersion(
        std::unique_ptr<S3HttpClient>(new S3HttpClient(configuration)), conf.version()));
    cache.client_map[nsid] = entry;
    return entry;
}

base::Status S3Client::get_object(uint64_t nsid, const std::string& object_name,
                                  base::IOBuf* object_value, off_t offset, uint64_t size,
                                  ObjectMetaData* meta) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    const std::string key = call.key(object_name);
    base::IOBuf read;
    IOBufOutputStream body(&read);
    S3ObjectInfo info;
    const S3Outcome outcome = call.client()->get_object(
        call.bucket(), key, size == 0 ? std::string() : query_range(offset, size), &body, &info);
    const base::Status st = to_status(outcome);
    if (!st.ok()) {
        LOG(WARNING) << "GetObject error, key: " << key << " error: " << outcome.error_message
                     << " st: " << st << ", zobs bucket: " << call.bucket();
        return st;
    }
    if (info.content_length >= 0 && read.length() != static_cast<size_t>(info.content_length)) {
        LOG(ERROR) << "GetObject success, key: " << key << ", read from stream failed";
        return base::Status(EIO, "io failed");
    }
    object_value->swap(read);
    LOG(INFO) << "GetObject success, key: " << key << ", size: " << info.content_length
              << ", ETag: " << info.etag;
    if (meta != nullptr) {
        init_zobs_meta(meta, info);
    }
    return st;
}

base::Status S3Client::put_object(uint64_t nsid, const std::string& object_name,
                                  const base::IOBuf& data, int fd, off_t off, uint64_t size,
                                  std::string* etag, ObjectMetaData* meta) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    const std::string key = call.key(object_name);
    std::unique_ptr<sdk::InputStream> body;
    base::Status st;
    if (fd < 0) {
        body.reset(new IOBufInputStream(&data));
    } else {
        st = file_range_body(fd, off, size, &body);
    }
    S3Outcome outcome;
    if (st.ok()) {
        outcome =
            call.client()->put_object(call.bucket(), key, body.get(), user_meta_of(meta), etag);
        st = to_status(outcome);
    }
    if (!st.ok()) {
        LOG(WARNING) << "PutObject error, key: " << object_name
                     << " error: " << outcome.error_message << " st: " << st
                     << ", zobs bucket: " << call.bucket();
        return st;
    }
    LOG(INFO) << "PutObject success, key: " << key << ", size: " << size << ", ETag: " << *etag;
    return st;
}

base::Status S3Client::append_object(uint64_t nsid, const std::string& object_name,
                                     const base::IOBuf& data, int fd, off_t off, uint64_t size,
                                     std::string* etag, int64_t* next_append_offset,
                                     ObjectMetaData* meta) const {
    return base::Status(EIO, "not support");
}

base::Status S3Client::delete_object(uint64_t nsid, const std::string& object_name) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    const std::string key = call.key(object_name);
    const S3Outcome outcome = call.client()->delete_object(call.bucket(), key);
    const base::Status st = to_status(outcome);
    if (!st.ok()) {
        LOG(WARNING) << "DeleteObject error, key: " << key << " error: " << outcome.error_message
                     << " st: " << st << ", zobs bucket: " << call.bucket();
    } else {
        LOG(INFO) << "DeleteObject success, key: " << key;
    }
    return st;
}

base::Status S3Client::delete_multi_objects(uint64_t nsid,
                                            const std::vector<std::string>& object_names,
                                            FailStatusMap* fail_statuses) const {
    if (object_names.empty()) {
        return base::Status();
    }
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    std::vector<std::string> keys;
    std::map<std::string, int> index_of_key;
    for (size_t i = 0; i < object_names.size(); ++i) {
        keys.push_back(call.key(object_names[i]));
        index_of_key[keys.back()] = static_cast<int>(i);
    }
    std::vector<S3DeleteError> errors;
    for (size_t begin = 0; begin < keys.size(); begin += kMaxKeysPerDelete) {
        const size_t end = std::min(keys.size(), begin + kMaxKeysPerDelete);
        const std::vector<std::string> chunk(keys.begin() + begin, keys.begin() + end);
        const S3Outcome outcome = call.client()->delete_objects(call.bucket(), chunk, &errors);
        const base::Status st = to_status(outcome);
        if (!st.ok()) {
            LOG(WARNING) << "DeleteMultiObjects error, size: " << object_names.size()
                         << " first:" << keys[0] << " error: " << outcome.error_message
                         << " st: " << st << ", zobs bucket: " << call.bucket();
            return st;
        }
    }
    for (const S3DeleteError& error : errors) {
        LOG(WARNING) << "delete object_key:" << error.key << " failed"
                     << ", reason: " << error.code << ", msg: " << error.message;
        auto found = index_of_key.find(error.key);
        const int index = found == index_of_key.end() ? -1 : found->second;
        (*fail_statuses)[index] = base::Status(EIO, error.code);
    }
    LOG(INFO) << "DeleteMultiObjects success, size: " << object_names.size() << " first:" << keys[0]
              << ", zobs bucket: " << call.bucket();
    if (!fail_statuses->empty()) {
        return base::Status(100007, "Fail to delete multi objects");
    }
    return base::Status();
}

base::Status S3Client::head_object(uint64_t nsid, const std::string& object_name,
                                   ObjectMetaData* meta) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    const std::string key = call.key(object_name);
    S3ObjectInfo info;
    const S3Outcome outcome = call.client()->head_object(call.bucket(), key, &info);
    const base::Status st = to_status(outcome);
    if (!st.ok()) {
        LOG(WARNING) << "HeadObject error, key: " << key << " error: " << outcome.error_message
                     << " st: " << st << ", zobs bucket: " << call.bucket();
        return st;
    }
    LOG(INFO) << "HeadObject success, key: " << key << ", size: " << info.content_length
              << ", ETag: " << info.etag;
    if (meta != nullptr) {
        init_zobs_meta(meta, info);
    }
    return st;
}

base::Status S3Client::head_multi_objects(uint64_t nsid,
                                          const std::vector<std::string>& object_names,
                                          std::map<std::string, ObjectMetaData>* metas,
                                          FailStatusMap* fail_statuses) const {
    if (object_names.empty()) {
        return base::Status();
    }
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    for (size_t i = 0; i < object_names.size(); ++i) {
        const std::string key = call.key(object_names[i]);
        S3ObjectInfo info;
        const S3Outcome outcome = call.client()->head_object(call.bucket(), key, &info);
        const base::Status st = to_status(outcome);
        if (!st.ok()) {
            LOG(WARNING) << "HeadObject error, key: " << key << " error: " << outcome.error_message
                         << " st: " << st << ", zobs bucket: " << call.bucket();
            (*fail_statuses)[static_cast<int>(i)] = st;
            continue;
        }
        LOG(INFO) << "HeadObject success, key: " << key << ", size: " << info.content_length
                  << ", ETag: " << info.etag;
        init_zobs_meta(&(*metas)[object_names[i]], info);
    }
    if (!fail_statuses->empty()) {
        return base::Status(100007, "Fail to head multi objects");
    }
    return base::Status();
}

base::Status S3Client::list_objects(uint64_t nsid, const std::string& prefix,
                                    const std::string& marker, const std::string& delimiter,
                                    uint64_t max_count,
                                    std::vector<ObjectSummary>* object_summaries,
                                    std::vector<std::string>* common_prefixes, bool* is_truncated,
                                    std::string* next_marker) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    const std::string full_prefix = prefix.empty() ? std::string() : call.key(prefix);
    S3ListPage page;
    const S3Outcome outcome = call.client()->list_objects_v2(
        call.bucket(), full_prefix, marker, delimiter, static_cast<int32_t>(max_count), &page);
    const base::Status st = to_status(outcome);
    if (!st.ok()) {
        LOG(WARNING) << "ListObjects error, prefix: " << full_prefix
                     << " error: " << outcome.error_message << " st: " << st
                     << ", zobs bucket: " << call.bucket();
        return st;
    }
    object_summaries->swap(page.contents);
    common_prefixes->swap(page.common_prefixes);
    *next_marker = page.next_continuation_token;
    *is_truncated = page.is_truncated;
    LOG(INFO) << "ListObjects success, prefix:" << full_prefix << " marker:" << marker
              << " object size:" << object_summaries->size()
              << " is_truncated:" << (*is_truncated ? 1 : 0) << " next_marker:" << *next_marker;
    return st;
}

base::Status S3Client::copy_object(uint64_t nsid, uint64_t dst_nsid,
                                   const std::string& src_object_name,
                                   const std::string& dst_object_name, ObjectMetaData* meta,
                                   std::string* etag) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    std::string dst_bucket;
    std::string dst_key;
    if (!destination(dst_nsid, dst_object_name, &dst_bucket, &dst_key)) {
        return base::Status(EINVAL, "Invalid dst nsid");
    }
    const std::string source = copy_source(call.bucket(), call.key(src_object_name));
    const S3UserMeta replace_meta = user_meta_of(meta);
    std::string copy_etag;
    const S3Outcome outcome = call.client()->copy_object(
        dst_bucket, dst_key, source, meta == nullptr ? nullptr : &replace_meta, &copy_etag);
    const base::Status st = to_status(outcome);
    std::ostringstream line;
    line << "copy object from src bucket: " << source << " to dst_bucket: " << dst_bucket
         << " dst_object_name: " << dst_key;
    if (!st.ok()) {
        LOG(WARNING) << line.str() << outcome.error_message << " st: " << st;
    } else {
        LOG(INFO) << line.str() << " etag: " << copy_etag;
        if (etag != nullptr) {
            *etag = std::move(copy_etag);
        }
    }
    return st;
}

base::Status S3Client::copy_multi_objects(uint64_t nsid, uint64_t dst_nsid,
                                          const std::vector<std::string>& src_object_names,
                                          const std::vector<std::string>& dst_object_names,
                                          FailStatusMap* fail_statuses) const {
    return base::Status(EOPNOTSUPP, "not support, please use copy object");
}

base::Status S3Client::rename_object(uint64_t nsid, const std::string& src_object_name,
                                     const std::string& dst_object_name) const {
    const base::Status copied = copy_object(nsid, nsid, src_object_name, dst_object_name, nullptr, nullptr);
    if (!copied.ok()) {
        return copied;
    }
    return delete_object(nsid, src_object_name);
}

base::Status S3Client::rename_multi_objects(uint64_t nsid,
                                            const std::vector<std::string>& src_object_names,
                                            const std::vector<std::string>& dst_object_names,
                                            FailStatusMap* fail_statuses) const {
    if (src_object_names.empty() || src_object_names.size() != dst_object_names.size()) {
        return base::Status(EINVAL, "Invalid src object size or dst object size");
    }
    if (ThreadPool::is_worker_thread()) {
        for (size_t i = 0; i < src_object_names.size(); ++i) {
            const base::Status st = rename_object(nsid, src_object_names[i], dst_object_names[i]);
            if (!st.ok()) {
                (*fail_statuses)[static_cast<int>(i)] = st;
            }
        }
    } else {
        const int count = static_cast<int>(src_object_names.size());
        zthread::CountdownEvent all_done(count);
        std::mutex failures_mutex;
        for (int i = 0; i < count; ++i) {
            ZOBSController::RenameOptions* options = new ZOBSController::RenameOptions;
            options->src_object_name = src_object_names[i];
            options->dst_object_name = dst_object_names[i];
            ZOBSController* cntl = new ZOBSController(nsid, TaskId{0});
            cntl->options = options;
            cntl->priority = ThreadPool::MEDIUM_PRIORITY;
            issue_zobs_request(
                cntl, create_closure([=, &all_done, &failures_mutex](base::Status& status) {
                    if (!status.ok()) {
                        std::lock_guard<std::mutex> guard(failures_mutex);
                        (*fail_statuses)[i] = status;
                    }
                    delete options;
                    delete cntl;
                    all_done.signal();
                }));
        }
        all_done.wait();
    }
    if (!fail_statuses->empty()) {
        return base::Status(100007, "Fail to rename multi objects");
    }
    return base::Status();
}

base::Status S3Client::get_symlink(uint64_t nsid, const std::string& object_name,
                                   std::string* target) const {
    return base::Status(EOPNOTSUPP, "Not support get symlink");
}

base::Status S3Client::get_multi_symlinks(uint64_t nsid,
                                          const std::vector<std::string>& object_names,
                                          std::map<std::string, std::string>* targets,
                                          FailStatusMap* fail_statuses) const {
    return base::Status(EOPNOTSUPP, "Not support get multi symlinks");
}

base::Status S3Client::put_symlink(uint64_t nsid, const std::string& object_name,
                                   const std::string& target, bool fix_source_prefix) const {
    return base::Status(EOPNOTSUPP, "Not support put symlink");
}

base::Status S3Client::put_multi_symlinks(uint64_t nsid,
                                          const std::vector<std::string>& object_names,
                                          const std::vector<std::string>& targets,
                                          bool fix_source_prefix,
                                          FailStatusMap* fail_statuses) const {
    return base::Status(EOPNOTSUPP, "Not support put symlinks");
}

base::Status S3Client::init_multipart(uint64_t nsid, const std::string& object_name,
                                      std::string* upload_id) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    const std::string key = call.key(object_name);
    const S3Outcome outcome = call.client()->create_multipart_upload(call.bucket(), key, upload_id);
    const base::Status st = to_status(outcome);
    if (!st.ok()) {
        LOG(WARNING) << "init_multipart bucket: " << call.bucket() << " object_name: " << key
                     << outcome.error_message << " st: " << st;
    } else {
        LOG(INFO) << "init_multipart bucket: " << call.bucket() << " object_name: " << key
                  << " status: " << st;
    }
    return st;
}

base::Status S3Client::upload_part(uint64_t nsid, const std::string& object_name,
                                   const std::string& upload_id, int part_number, int fd, off_t off,
                                   uint64_t size, std::string* etag) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    const std::string key = call.key(object_name);
    std::unique_ptr<sdk::InputStream> body;
    base::Status st = file_range_body(fd, off, size, &body);
    S3Outcome outcome;
    if (st.ok()) {
        outcome = call.client()->upload_part(call.bucket(), key, upload_id, part_number, body.get(),
                                             etag);
        st = to_status(outcome);
    }
    if (!st.ok()) {
        LOG(WARNING) << "upload_part bucket: " << call.bucket() << " object_name: " << key
                     << ", part_number: " << part_number << ", " << outcome.error_message
                     << " st: " << st;
    } else {
        LOG(INFO) << "upload_part bucket: " << call.bucket() << " object_name: " << key
                  << ", part_number: " << part_number << " status: " << st;
    }
    return st;
}

base::Status S3Client::complete_multipart(uint64_t nsid, const std::string& object_name,
                                          const std::string& upload_id,
                                          std::vector<std::pair<int, std::string>> part_list,
                                          std::string* etag) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    const std::string key = call.key(object_name);
    const S3Outcome outcome =
        call.client()->complete_multipart_upload(call.bucket(), key, upload_id, part_list, etag);
    const base::Status st = to_status(outcome);
    if (!st.ok()) {
        LOG(WARNING) << "complete_multipart bucket: " << call.bucket() << " object_name: " << key
                     << " upload_id: " << upload_id << outcome.error_message << " st: " << st;
    } else {
        LOG(INFO) << "complete_multipart bucket: " << call.bucket() << " object_name: " << key
                  << " upload_id: " << upload_id << " etag: " << *etag << " status: " << st;
    }
    return st;
}

base::Status S3Client::copy_part(uint64_t nsid, uint64_t dst_nsid,
                                 const std::string& src_object_name,
                                 const std::string& dst_object_name, const std::string& upload_id,
                                 int part_number, off_t off, uint64_t size,
                                 std::string* etag) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    std::string dst_bucket;
    std::string dst_key;
    if (!destination(dst_nsid, dst_object_name, &dst_bucket, &dst_key)) {
        return base::Status(EINVAL, "Invalid dst nsid");
    }
    const S3Outcome outcome = call.client()->upload_part_copy(
        dst_bucket, dst_key, upload_id, part_number,
        copy_source(call.bucket(), call.key(src_object_name)), query_range(off, size), etag);
    const base::Status st = to_status(outcome);
    if (!st.ok()) {
        LOG(WARNING) << "copy_part bucket: " << dst_bucket << ", object_name: " << dst_key
                     << ", part_number: " << part_number << outcome.error_message << " st: " << st;
    } else {
        LOG(INFO) << "copy_part bucket: " << dst_bucket << " object_name: " << dst_key
                  << " status: " << st;
    }
    return st;
}

base::Status S3Client::list_parts(uint64_t nsid, int marker, int* next_marker, int max_parts,
                                  std::vector<PartSummary>* part_summaries, bool* is_truncated,
                                  const std::string& object_name,
                                  const std::string& upload_id) const {
    return base::Status(EOPNOTSUPP, "not support");
}

base::Status S3Client::abort_multipart(uint64_t nsid, const std::string& object_name,
                                       const std::string& upload_id) const {
    S3Call call;
    if (!call.open(nsid)) {
        return S3Call::invalid_nsid();
    }
    const std::string key = call.key(object_name);
    const S3Outcome outcome = call.client()->abort_multipart_upload(call.bucket(), key, upload_id);
    const base::Status st = to_status(outcome);
    if (!st.ok()) {
        LOG(WARNING) << "abort_multipart bucket: " << call.bucket() << " object_name: " << key
                     << " upload_id: " << upload_id << outcome.error_message << " st: " << st;
    } else {
        LOG(INFO) << "abort_multipart bucket: " << call.bucket() << " object_name: " << key
                  << " upload_id: " << upload_id << " status: " << st;
    }
    return st;
}

base::Status S3Client::head_bucket(const ZobsConfig& zobs_config,
                                   const std::string& source_endpoint) const {
    return base::Status();
}

}  // namespace tovrafs
