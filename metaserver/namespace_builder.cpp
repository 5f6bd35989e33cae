#include "metaserver/namespace_builder.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/namespace_config.h"
#include "common/proto_helpers.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "metaserver/dentry_node.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/kv_storage.h"
#include "metaserver/namespace.h"
#include "metaserver/zobs_executor.h"
#include "proto/namespace.pb.h"
#include "raft/util.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/types.h"

DEFINE_int32(tovrafs_namespace_builder_batch_size, 1024,
             "the batch size to build a namespace from source");
DEFINE_int32(tovrafs_namespace_builder_retry_ms, 500,
             "the interval to retry failed requests when building a namespace, in milliseconds");
DEFINE_int32(tovrafs_namespace_builder_buffer_size_bytes, 1048576,
             "the buffer size to update database when building a namespace, in bytes");
DEFINE_int32(tovrafs_namespace_builder_max_size_to_check_symlink, 1024,
             "the maximal size of a ZOBS object to double check if it is a symlink, in bytes");
DEFINE_int32(tovrafs_namespace_builder_symlink_checker_batch_size, 100,
             "the batch size to build a symlink checker");
DEFINE_int32(tovrafs_namespace_builder_max_flying_symlink_checkers, 20,
             "the maximal count of flying symlink checkers to throttle fetching entries from ZOBS");

namespace {
const bool g_namespace_builder_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_builder_batch_size,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_builder_retry_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_namespace_builder_buffer_size_bytes,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(
        &FLAGS_tovrafs_namespace_builder_symlink_checker_batch_size,
        zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(
        &FLAGS_tovrafs_namespace_builder_max_flying_symlink_checkers,
        zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

namespace {

// Bit 0 of InodeAttr.flags: the entry has an object of its own in the source bucket.
const uint32_t EXIST_IN_SOURCE_FLAG = 1;
const uint64_t DIRECTORY_MODE = 040777;
const uint64_t FILE_MODE = 0100777;
const uint64_t SYMLINK_MODE = 0120777;

void set_times(InodeAttr* attr, int64_t seconds, int64_t nanoseconds) {
    for (Timespec* time : {attr->mutable_ctime(), attr->mutable_mtime(), attr->mutable_atime()}) {
        time->set_tv_sec(seconds);
        time->set_tv_nsec(nanoseconds);
    }
}

// A key that names no path of the tree: why, or null for a key that does. Components are what
// lies between the "/" separators; a trailing "/" (a directory marker) ends the last one.
const char* unimportable_key_reason(const std::string& key) {
    if (key.empty()) {
        return "no component";
    }
    if (key.find('\0') != std::string::npos) {
        return "a NUL byte";
    }
    size_t begin = 0;
    while (begin < key.size()) {
        size_t end = key.find('/', begin);
        if (end == std::string::npos) {
            end = key.size();
        }
        const size_t length = end - begin;
        if (length == 0) {
            return "an empty component";
        }
        if (length == 1 && key[begin] == '.') {
            return "a \".\" component";
        }
        if (length == 2 && key[begin] == '.' && key[begin + 1] == '.') {
            return "a \"..\" component";
        }
        begin = end + 1;
    }
    return nullptr;
}

// The key printed with its NUL bytes visible.
std::string printable_key(const std::string& key) {
    std::string text;
    for (char c : key) {
        if (c == '\0') {
            text += "\\0";
        } else {
            text += c;
        }
    }
    return text;
}

// Parsed as the C library's strtoll does: leading blanks and a sign, up to the first other
// character; no digits give 0.
int64_t parse_int64(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

}  // namespace

// The completion of one write batch of entries: owns the batch and holds one flying count.
class NamespaceBuilder::FlushClosure : public raft::Closure {
public:
    FlushClosure(NamespaceBuilder* builder, KVStorageWriteBatch* batch, bool eof, uint64_t nsid)
        : _builder(builder), _batch(batch), _eof(eof) {
        _meta.set_type(NS_CHANGE_TYPE_NS);
        _meta.mutable_ns_meta()->set_nsid(nsid);
        _meta.mutable_ns_meta()->set_op_type(Namespace::OP_TYPE_NOOP);
    }
    const NsChangeMeta& meta() const { return _meta; }
    void Run() override {
        delete _batch;
        _builder->finish_flush(status(), _eof);
        delete this;
    }

private:
    NamespaceBuilder* _builder;
    KVStorageWriteBatch* _batch;
    bool _eof;
    NsChangeMeta _meta;
};

void NamespaceBuilder::SymlinkCheckContext::append(const std::string& full_name, uint64_t parent,
                                                   std::string&& name, InodeAttr&& attr) {
    full_names.push_back(full_name);
    SymlinkAttr pending;
    pending.parent = parent;
    pending.name = std::move(name);
    pending.attr = std::move(attr);
    attrs.emplace(full_name, std::move(pending));
}

void NamespaceBuilder::SymlinkCheckContext::reset() {
    full_names.clear();
    attrs.clear();
    targets.clear();
    metas.clear();
    full_names.reserve(FLAGS_tovrafs_namespace_builder_batch_size);
}

void NamespaceBuilder::SymlinkCheckContext::swap(SymlinkCheckContext& other) {
    full_names.swap(other.full_names);
    attrs.swap(other.attrs);
    targets.swap(other.targets);
    metas.swap(other.metas);
}

NamespaceBuilder::NamespaceBuilder(uint64_t nsid, uint64_t root_ino, KVStorage* kv_storage,
                                   InodeAllocator* inode_allocator, int64_t token)
    : _tid(new_task()),
      _eof(false),
      _finish_done(nullptr),
      _ns_type(NAMESPACE_TYPE_UNKNOWN),
      _nsid(nsid),
      _root(new DentryNode(root_ino)),
      _token(token),
      _begin_ms(base::monotonic_time_ms()),
      _kv_storage(kv_storage),
      _inode_allocator(inode_allocator),
      _join_waiter(1),
      _flying(0),
      _is_started(false),
      _write_batch(kv_storage->new_batch()),
      _estimated_batch_bytes(0),
      _import_symlink_as_file(true),
      _flying_symlink_checkers(0),
      _directories(0),
      _files(0),
      _size_bytes(0) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    _directory_attr.set_mode(DIRECTORY_MODE);
    set_times(&_directory_attr, now.tv_sec, now.tv_nsec);
}

NamespaceBuilder::~NamespaceBuilder() {
    // A batch still held was never handed to the store: the build failed or stopped first.
    delete _write_batch;
    if (_root != nullptr) {
        _root->erase_subtree();
    }
    cancel_task(_tid);
}

void NamespaceBuilder::start(raft::Closure* done) {
    NamespaceConfigReadPtr config;
    const base::Status query_status = NamespaceConfigCache::GetInstance()->query(_nsid, &config);
    bool is_block_mode = false;
    {
        std::unique_lock<zthread::Mutex> lock(_mutex);
        if (!query_status.ok()) {
            _status = query_status;
        }
        if (!_status.ok()) {
            const base::Status status = _status;
            lock.unlock();
            LOG(WARNING) << "namespace " << _nsid << " fail to start building, error "
                         << StatusText(status);
            if (done != nullptr) {
                done->status() = status;
                raft::run_closure_in_zthread(done);
            }
            return;
        }
        _finish_done = done;
        _ns_type = config->type();
        if (_ns_type == NAMESPACE_TYPE_ZOBS) {
            _import_symlink_as_file =
                !config->has_zobs_config() || config->zobs_config().import_symlink_as_file();
        }
        _begin_ms = base::monotonic_time_ms();
        is_block_mode = config->block_mode();
    }
    _is_started.store(true);
    if (is_block_mode) {
        LOG(NOTICE) << "start to build block namespace " << _nsid;
        write_root_entry();
        return;
    }
    LOG(NOTICE) << "start to build namespace " << _nsid;
    increase_flying();
    gc_garbage();
}

void NamespaceBuilder::stop() {
    LOG(NOTICE) << "stop building namespace " << _nsid;
    // Destroying the id makes the object-store executor cancel the requests not yet started.
    cancel_task(_tid);
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _status = base::Status(ESTOP, "Builder stopped");
}

void NamespaceBuilder::join() {
    if (!_is_started.load()) {
        return;
    }
    _join_waiter.wait();
}

base::Status NamespaceBuilder::fetch_result(scoped_refptr<DentryNode>* root,
                                            uint64_t* dataset_size, uint64_t* directory_num,
                                            uint64_t* file_num) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (!_status.ok()) {
        return _status;
    }
    root->swap(_root);
    _status = base::Status(EINVAL, "Result already fetched");
    *dataset_size = _size_bytes.load();
    *directory_num = _directories.load();
    *file_num = _files.load();
    return base::Status();
}

void NamespaceBuilder::gc_garbage() {
    // The namespace's whole key range of both entry tables, in one replicated change.
    std::string begin;
    std::string end;
    Namespace::kv_storage_key_range(_nsid, &begin, &end);
    KVStorageWriteBatch* batch = _kv_storage->new_batch();
    batch->remove_range(DIRECTORY_ENTRY_TABLE, begin, end);
    batch->remove_range(FILE_ENTRY_TABLE, begin, end);
    NsChangeMeta meta;
    meta.set_type(NS_CHANGE_TYPE_NS);
    meta.mutable_ns_meta()->set_nsid(_nsid);
    meta.mutable_ns_meta()->set_op_type(Namespace::OP_TYPE_NOOP);
    base::IOBuf user_meta;
    CHECK(serialize_message_to_iobuf(&meta, &user_meta, nullptr))
        << "Check failed: serialize_message_to_iobuf(&meta, &user_meta, nullptr). ";
    batch->set_user_meta(user_meta);
    batch->set_token(_token);
    _kv_storage->write(batch, create_closure([this, batch](const base::Status& st) {
        delete batch;
        std::unique_lock<zthread::Mutex> lock(_mutex);
        if (!st.ok()) {
            LOG(WARNING) << "namespace " << _nsid << " fail to gc garbage, error "
                         << StatusText(st);
            _status = st;
        }
        if (!_status.ok()) {
            lock.unlock();
            decrease_flying();
            return;
        }
        lock.unlock();
        LOG(INFO) << "namespace " << _nsid << " finish gc garbage";
        // The count taken for the collection passes to the listing chain.
        start_to_fetch_next_batch(std::string());
    }));
}

void NamespaceBuilder::start_to_fetch_next_batch(const std::string& marker) {
    FetchingContext* context = new FetchingContext;
    context->marker = marker;
    start_to_fetch_next_batch(context);
}

void NamespaceBuilder::start_to_fetch_next_batch(FetchingContext* context) {
    const int flying_checkers = _flying_symlink_checkers.load();
    if (flying_checkers < FLAGS_tovrafs_namespace_builder_max_flying_symlink_checkers) {
        fetch_batch(context);
        return;
    }
    VLOG(87) << "namespace " << _nsid << " throttled to fetch next batch, marker "
             << context->marker << " flying symlink checkers " << flying_checkers;
    delay_execute(FLAGS_tovrafs_namespace_builder_retry_ms, [this, context]() {
        if (!drop_if_failed(context)) {
            start_to_fetch_next_batch(context);
        }
    });
}

void NamespaceBuilder::fetch_batch(FetchingContext* context) {
    // No delimiter: the keys come flat, in key order, relative to the source prefix.
    list_objects(_tid, _nsid, false, std::string(), context->marker,
                 FLAGS_tovrafs_namespace_builder_batch_size, &context->objects,
                 &context->next_marker,
                 create_closure([this, context](const base::Status& st) {
                     finish_fetch_batch(st, context);
                 }));
}

void NamespaceBuilder::retry_fetch_batch(FetchingContext* context) {
    if (!drop_if_failed(context)) {
        fetch_batch(context);
    }
}

bool NamespaceBuilder::drop_if_failed(FetchingContext* context) {
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (_status.ok()) {
            return false;
        }
    }
    delete context;
    decrease_flying();
    return true;
}

void NamespaceBuilder::finish_fetch_batch(const base::Status& st, FetchingContext* context) {
    NamespaceConfigReadPtr config;
    const base::Status query_status = NamespaceConfigCache::GetInstance()->query(_nsid, &config);
    if (query_status.error_code() == EINVAL) {
        LOG(WARNING) << "namespace " << _nsid << " is deleted";
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _status = query_status;
    }
    if (drop_if_failed(context)) {
        return;
    }
    if (!st.ok()) {
        LOG(WARNING) << "namespace " << _nsid << " fail to fetch batch, marker " << context->marker
                     << ", error " << StatusText(st);
        delay_execute(FLAGS_tovrafs_namespace_builder_retry_ms,
                      [this, context]() { retry_fetch_batch(context); });
        return;
    }
    process_batch(context);
}

void NamespaceBuilder::process_batch(FetchingContext* context) {
    // The batch joins the queue before the next listing is requested: a next batch that comes
    // back quickly can then never be processed ahead of this one, which would create its
    // directories a second time and end the build before this batch.
    const std::string next_marker = context->next_marker;
    const std::string marker = context->marker;
    std::unique_lock<zthread::Mutex> lock(_mutex);
    _finished_contexts.push_back(context);
    const bool is_processing_thread = _finished_contexts.size() == 1;
    lock.unlock();
    if (!next_marker.empty()) {
        increase_flying();
        VLOG(87) << "namespace " << _nsid << " start to fetch batch, marker " << next_marker;
        start_to_fetch_next_batch(next_marker);
    }
    VLOG(87) << "namespace " << _nsid << " finish fetch batch, marker " << marker;
    if (!is_processing_thread) {
        // The thread processing the queue takes this batch too.
        decrease_flying();
        return;
    }

    lock.lock();
    while (_status.ok() && !_finished_contexts.empty()) {
        FetchingContext* current = _finished_contexts.front();
        lock.unlock();
        base::Status failure;
        for (const ObjectSummary& summary : current->objects) {
            const std::string& key = summary.key;
            const char* reason = unimportable_key_reason(key);
            if (reason != nullptr) {
                LOG(WARNING) << "ignore object " << printable_key(key) << " when building "
                             << _nsid << ": the key holds " << reason;
                continue;
            }
            failure = build_dentries_for_object(summary);
            if (!failure.ok()) {
                VLOG(87) << "fail to import object " << key << ", error " << StatusText(failure);
                break;
            }
            VLOG(87) << "import object " << key;
        }
        const bool eof = failure.ok() && current->next_marker.empty();
        delete current;
        lock.lock();
        _eof = eof;
        if (!failure.ok() && _status.ok()) {
            _status = failure;
        }
        _finished_contexts.pop_front();
    }
    if (!_status.ok()) {
        for (FetchingContext* queued : _finished_contexts) {
            delete queued;
        }
        _finished_contexts.clear();
        lock.unlock();
        decrease_flying();
        return;
    }
    if (!_eof) {
        lock.unlock();
        decrease_flying();
        return;
    }
    // The listing is complete: the candidates left form the last check, however few.
    if (!_symlink_check_context.empty()) {
        SymlinkCheckContext* last_check = new SymlinkCheckContext;
        last_check->swap(_symlink_check_context);
        batch_check_symlinks(last_check);
    }
    if (_flying_symlink_checkers.load() != 0) {
        // The last check to finish writes the root entry.
        lock.unlock();
        decrease_flying();
        return;
    }
    lock.unlock();
    write_root_entry();
    decrease_flying();
}

base::Status NamespaceBuilder::build_dentries_for_object(const ObjectSummary& summary) {
    const std::string& key = summary.key;
    const bool is_directory_marker = key.back() == '/';
    std::vector<std::string> components;
    for (size_t begin = 0; begin < key.size();) {
        size_t end = key.find('/', begin);
        if (end == std::string::npos) {
            end = key.size();
        }
        components.emplace_back(key, begin, end - begin);
        begin = end + 1;
    }

    // Keys come in byte order, so every key beneath a directory follows the one that created
    // it: the previous key's directories supply the parents without a lookup.
    std::vector<DentryNode*> nodes;
    size_t index = 0;
    const size_t common = std::min(components.size(), _last_path_components.size());
    while (index < common && components[index] == _last_path_components[index]) {
        nodes.push_back(_last_path_nodes[index]);
        ++index;
    }
    const size_t end = is_directory_marker ? components.size() : components.size() - 1;
    for (size_t i = index; i < end; ++i) {
        const uint64_t inode = _inode_allocator->allocate();
        if (inode == 0) {
            return base::Status(EIO, "Fail to allocate inode");
        }
        InodeAttr attr;
        attr.set_inode(inode);
        attr.set_mode(DIRECTORY_MODE);
        attr.set_size(0);
        set_times(&attr, summary.last_modified, 0);
        if (is_directory_marker && i == components.size() - 1) {
            attr.set_flags(EXIST_IN_SOURCE_FLAG);
        }
        DentryNode* parent = nodes.empty() ? _root.get() : nodes.back();
        scoped_refptr<DentryNode> node(new DentryNode(attr));
        if (parent->insert_subentry(components[i], node.get()) != 0) {
            // Only a listing out of key order gets here; the tree would hold the directory twice.
            return base::Status(EIO, "Directory " + components[i] + " listed twice");
        }
        update_stats(1, 0, 0);
        append_new_entry(parent->inode(), components[i], attr, true, false);
        nodes.push_back(node.get());
    }
    if (!is_directory_marker) {
        const uint64_t inode = _inode_allocator->allocate();
        if (inode == 0) {
            return base::Status(EIO, "Fail to allocate inode");
        }
        InodeAttr attr;
        attr.set_inode(inode);
        attr.set_mode(FILE_MODE);
        attr.set_size(summary.size);
        set_times(&attr, summary.last_modified, 0);
        attr.set_etag(summary.etag);
        const uint64_t parent_ino = nodes.empty() ? _root->inode() : nodes.back()->inode();
        update_stats(0, 1, summary.size);
        append_new_entry(parent_ino, components.back(), attr, false, false);
        // A negative setting admits every size.
        const uint64_t max_size_to_check = static_cast<uint64_t>(
            static_cast<int64_t>(FLAGS_tovrafs_namespace_builder_max_size_to_check_symlink));
        if (_ns_type == NAMESPACE_TYPE_ZOBS &&
            static_cast<uint64_t>(summary.size) <= max_size_to_check) {
            append_suspicious_symlink(key, parent_ino, std::move(components.back()),
                                      std::move(attr));
        }
        components.pop_back();
    }
    _last_path_components.swap(components);
    _last_path_nodes.swap(nodes);
    return base::Status();
}

void NamespaceBuilder::append_new_entry(uint64_t parent_ino, const std::string& name,
                                        const InodeAttr& attr, bool is_dir, bool eof) {
    base::IOBuf value;
    CHECK(serialize_message_to_iobuf(&attr, &value, nullptr))
        << "Check failed: serialize_message_to_iobuf(&attr, &value_iobuf, nullptr). ";
    const std::string key = Namespace::generate_entry_key(_nsid, parent_ino, name);
    KVStorageWriteBatch* full_batch = nullptr;
    {
        std::lock_guard<zthread::Mutex> guard(_append_entries_mutex);
        if (_write_batch == nullptr) {
            // The root entry went out with the last batch; nothing may follow it.
            LOG(ERROR) << "namespace " << _nsid << " drops entry " << key
                       << " written after the last batch";
            return;
        }
        _write_batch->put(is_dir ? DIRECTORY_ENTRY_TABLE : FILE_ENTRY_TABLE, key, value);
        _estimated_batch_bytes += key.size() + value.size();
        if (_estimated_batch_bytes <
                static_cast<uint64_t>(FLAGS_tovrafs_namespace_builder_buffer_size_bytes) &&
            !eof) {
            return;
        }
        full_batch = _write_batch;
        _write_batch = eof ? nullptr : _kv_storage->new_batch();
        _estimated_batch_bytes = 0;
    }
    flush_entries(full_batch, eof);
}

void NamespaceBuilder::flush_entries(KVStorageWriteBatch* write_batch, bool eof) {
    increase_flying();
    FlushClosure* change_done = new FlushClosure(this, write_batch, eof, _nsid);
    base::IOBuf user_meta;
    CHECK(serialize_message_to_iobuf(&(change_done->meta()), &user_meta, nullptr))
        << "Check failed: serialize_message_to_iobuf(&(change_done->meta()), &user_meta, "
           "nullptr). ";
    write_batch->set_user_meta(user_meta);
    write_batch->set_token(_token);
    _kv_storage->write(write_batch, change_done);
}

void NamespaceBuilder::finish_flush(const base::Status& st, bool eof) {
    if (!st.ok()) {
        report_error(st);
        LOG(ERROR) << "namespace " << _nsid << " fail to import data, error " << StatusText(st);
    } else if (eof) {
        LOG(NOTICE) << "namespace " << _nsid << " finish import data, cost "
                    << base::monotonic_time_ms() - _begin_ms << "ms, " << _directories.load()
                    << " directories " << _files.load() << " files " << _size_bytes.load()
                    << " bytes";
    }
    decrease_flying();
}

void NamespaceBuilder::append_suspicious_symlink(const std::string& full_name, uint64_t parent,
                                                 std::string&& name, InodeAttr&& attr) {
    _symlink_check_context.append(full_name, parent, std::move(name), std::move(attr));
    if (_symlink_check_context.size() >=
        static_cast<size_t>(FLAGS_tovrafs_namespace_builder_symlink_checker_batch_size)) {
        SymlinkCheckContext* check = new SymlinkCheckContext;
        check->swap(_symlink_check_context);
        batch_check_symlinks(check);
    }
}

void NamespaceBuilder::batch_check_symlinks(SymlinkCheckContext* context) {
    _flying_symlink_checkers.fetch_add(1);
    increase_flying();
    raft::Closure* done = create_closure([this, context](const base::Status& st) {
        finish_symlink_checker(st, context);
        decrease_flying();
        delete context;
    });
    if (_import_symlink_as_file) {
        head_objects(_tid, _nsid, context->full_names, &context->metas, done);
    } else {
        get_symlinks(_tid, _nsid, context->full_names, &context->targets, done);
    }
}

void NamespaceBuilder::finish_symlink_checker(const base::Status& st,
                                              SymlinkCheckContext* context) {
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (!st.ok()) {
            _status = st;
        }
        if (!_status.ok()) {
            _flying_symlink_checkers.fetch_sub(1);
            return;
        }
    }
    if (_import_symlink_as_file) {
        static const char* const TIME_KEYS[] = {"ctime_sec", "ctime_nsec", "mtime_sec",
                                                "mtime_nsec", "atime_sec", "atime_nsec"};
        for (const auto& key_and_meta : context->metas) {
            auto iter = context->attrs.find(key_and_meta.first);
            CHECK(iter != context->attrs.end()) << "Check failed: iter != context->attrs.end(). ";
            if (iter == context->attrs.end()) {
                continue;
            }
            const ObjectMetaData& meta = key_and_meta.second;
            SymlinkAttr& pending = iter->second;
            InodeAttr& attr = pending.attr;
            if (meta.etag() == attr.etag() &&
                meta.content_length() == static_cast<int64_t>(attr.size())) {
                continue;
            }
            _size_bytes.fetch_add(meta.content_length() - static_cast<int64_t>(attr.size()));
            attr.set_mode(FILE_MODE);
            attr.set_size(meta.content_length());
            if (!meta.user_meta().empty()) {
                Timespec* const times[] = {attr.mutable_ctime(), attr.mutable_mtime(),
                                           attr.mutable_atime()};
                for (int i = 0; i < 6; ++i) {
                    const std::string& value = meta.user_meta(TIME_KEYS[i]);
                    if (value.empty()) {
                        continue;
                    }
                    if (i % 2 == 0) {
                        times[i / 2]->set_tv_sec(parse_int64(value));
                    } else {
                        times[i / 2]->set_tv_nsec(parse_int64(value));
                    }
                }
            }
            attr.set_etag(meta.etag());
            if (meta.object_type() == "Appendable") {
                attr.set_object_type(OBJECT_TYPE_NORMAL_APPENDABLE);
            }
            append_new_entry(pending.parent, pending.name, attr, false, false);
        }
    } else {
        for (const auto& key_and_target : context->targets) {
            auto iter = context->attrs.find(key_and_target.first);
            CHECK(iter != context->attrs.end()) << "Check failed: iter != context->attrs.end(). ";
            if (iter == context->attrs.end()) {
                continue;
            }
            SymlinkAttr& pending = iter->second;
            pending.attr.set_path(key_and_target.second);
            pending.attr.set_flags(pending.attr.flags() | EXIST_IN_SOURCE_FLAG);
            pending.attr.set_mode(SYMLINK_MODE);
            append_new_entry(pending.parent, pending.name, pending.attr, false, false);
        }
    }
    std::unique_lock<zthread::Mutex> lock(_mutex);
    const int left = _flying_symlink_checkers.fetch_sub(1) - 1;
    if (left == 0 && _eof) {
        lock.unlock();
        write_root_entry();
    }
}

void NamespaceBuilder::write_root_entry() {
    // Written exactly once: by whichever of the listing's end and the last check comes last.
    const uint64_t root_ino = _root->inode();
    _directory_attr.set_inode(root_ino);
    _root->set_attr(_directory_attr);
    update_stats(1, 0, 0);
    append_new_entry(root_ino, std::string(), _directory_attr, true, true);
}

void NamespaceBuilder::report_error(const base::Status& st) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _status = st;
}

void NamespaceBuilder::increase_flying() {
    AddRef();
    _flying.fetch_add(1);
}

void NamespaceBuilder::decrease_flying() {
    if (_flying.fetch_sub(1) == 1) {
        raft::Closure* done = nullptr;
        {
            std::lock_guard<zthread::Mutex> guard(_mutex);
            done = _finish_done;
            _finish_done = nullptr;
            if (done != nullptr) {
                done->status() = _status;
            }
        }
        _join_waiter.signal();
        if (done != nullptr) {
            raft::run_closure_in_zthread(done);
        }
    }
    // May destroy the builder: nothing of it is touched after this.
    Release();
}

void NamespaceBuilder::update_stats(int64_t directories, int64_t files, int64_t size_bytes) {
    _directories.fetch_add(directories);
    _files.fetch_add(files);
    _size_bytes.fetch_add(size_bytes);
}

}  // namespace tovrafs
