#include "metaserver/namespace_group.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <utility>

#include "base/logging.h"
#include "common/closure_helper.h"
#include "common/namespace_config.h"
#include "common/proto_helpers.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "common/zvar_monitor.h"
#include "metaserver/dentry_node.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_builder.h"
#include "metaserver/settings.h"
#include "proto/error_codes.h"
#include "zthread/types.h"
#include "zthread/zthread.h"

namespace tovrafs {

namespace {

const int kTableBuckets = 128;
const unsigned kTableLoadFactor = 80;
const int64_t kLeaderBit = static_cast<int64_t>(0x8000000000000000ULL);

int init_table(NamespaceGroup::NamespaceMap& map) {
    map.init(kTableBuckets, kTableLoadFactor);
    return 1;
}

// Sets (never adds) the labelled counter, so that a reload counts each namespace once.
void set_namespace_counter(const char* family, uint64_t nsid, uint64_t value) {
    zvar::Adder<long>* adder =
        Singleton<ZvarMonitor>::get()->GetMultiAdder(family, {std::to_string(nsid)});
    *adder << static_cast<long>(value) - adder->get_value();
}

typedef NsChangeClosureWithLambda<std::function<void(const base::Status&)>> GroupChangeClosure;

// The completion of one group change over callback; its meta (NS_CHANGE_TYPE_NS_GROUP) becomes
// the batch's user meta.
GroupChangeClosure* new_group_change(KVStorageWriteBatch* batch,
                                     std::function<void(const base::Status&)>&& callback) {
    auto* change_done = new GroupChangeClosure(std::move(callback));
    change_done->meta().set_type(NS_CHANGE_TYPE_NS_GROUP);
    base::IOBuf user_meta;
    CHECK(serialize_message_to_iobuf(&(change_done->meta()), &user_meta, nullptr))
        << "Check failed: serialize_message_to_iobuf(&(change_done->meta()), &user_meta, "
           "nullptr). ";
    batch->set_user_meta(user_meta);
    return change_done;
}

// What a status record says of its entry; the counts stay as they are.
void record_entry(NamespaceGroup::NamespaceInfo* info, uint64_t nsid, const NsStatusMeta& meta,
                  const scoped_refptr<Namespace>& ns, uint64_t now) {
    info->status = meta.status();
    info->nsid = nsid;
    info->ns = ns;
    info->timestamp = now;
    info->dataset_size = meta.dataset_size();
}

void fail_closure(raft::Closure* done, const base::Status& st) {
    done->status() = st;
    raft::run_closure_in_zthread(done);
}

}  // namespace

// ---- tasks ----

class NamespaceGroup::CreatingTask : public NamespaceGroup::NsTask {
public:
    ~CreatingTask() override {}
    void execute() override;
    void cancel() override { builder->stop(); }
    void on_finished(const base::Status& st);

    scoped_refptr<NamespaceBuilder> builder;
};

class NamespaceGroup::DeletingTask : public NamespaceGroup::NsTask {
public:
    ~DeletingTask() override {}
    void execute() override;
    // A deletion always runs to its end.
    void cancel() override {}
    void on_finished(const base::Status& st);

    scoped_refptr<Namespace> ns;
};

void NamespaceGroup::CreatingTask::execute() {
    // The builder's start asks for the configuration, perhaps of the master: not under the
    // group's mutex, which every status change and task completion of the group needs.
    scoped_refptr<NamespaceBuilder> started = builder;
    run_in_zthread([this, started]() {
        started->start(create_closure([this](const base::Status& st) { on_finished(st); }));
    });
}

void NamespaceGroup::CreatingTask::on_finished(const base::Status& st) {
    NamespaceGroup* const owner = group;
    if (!st.ok()) {
        LOG(WARNING) << "fail to build namespace " << nsid << ", st:" << StatusText(st);
        owner->finish_task(this);
        return;
    }
    scoped_refptr<DentryNode> root;
    uint64_t dataset_size = 0;
    uint64_t directory_num = 0;
    uint64_t file_num = 0;
    const base::Status fetched =
        builder->fetch_result(&root, &dataset_size, &directory_num, &file_num);
    if (!fetched.ok()) {
        LOG(WARNING) << "fail to fetch the build of namespace " << nsid
                     << ", st:" << StatusText(fetched);
        owner->finish_task(this);
        return;
    }
    owner->finish_creating(nsid, token, root, dataset_size, directory_num, file_num,
                           create_closure([owner, this](const base::Status&) {
                               owner->finish_task(this);
                           }));
}

void NamespaceGroup::DeletingTask::execute() {
    ns->stop();
    ns->join();
    NamespaceGroup* const owner = group;
    if (owner->check_operation_without_lock(nsid)) {
        const uint64_t id = nsid;
        run_in_zthread([this, id]() {
            LOG(NOTICE) << "ns is in operation, wait another round schedule:" << id;
            on_finished(base::Status(EBUSY, "ns is in operation"));
        });
        return;
    }
    if (owner->get_namespace_and_status(nsid, nullptr, nullptr) != nullptr) {
        Namespace::gc_garbage(owner->_kv_storage, nsid, token,
                              create_closure([this](const base::Status& st) { on_finished(st); }));
        return;
    }
    const uint64_t id = nsid;
    run_in_zthread([this, id]() {
        LOG(NOTICE) << "ns has been deleted, no need to gc garbage:" << id;
        on_finished(base::Status(EDUPLICATE, "ns has beed deleted"));
    });
}

void NamespaceGroup::DeletingTask::on_finished(const base::Status& st) {
    NamespaceGroup* const owner = group;
    if (st.ok()) {
        owner->finish_deleting(nsid, token);
    } else {
        LOG(WARNING) << "skip finish deleting ns:" << nsid << ", st:" << StatusText(st);
    }
    owner->finish_task(this);
}

// ---- timer ----

void NamespaceGroup::ScheduleTimer::run_timer() { _owner->schedule(); }

bool NamespaceGroup::ScheduleTimer::interval_changed() {
    const int timeout_ms = FLAGS_tovrafs_namespace_group_schedule_interval_s * 1000;
    if (timeout_ms == _timeout_ms) {
        return false;
    }
    _timeout_ms = timeout_ms;
    return true;
}

// ---- construction, loading ----

NamespaceGroup::NamespaceGroup(InodeAllocator* inode_allocator)
    : _leader_and_token(0),
      _kv_storage(nullptr),
      _schedule_timer(nullptr),
      _stopped(false),
      _inode_allocator(inode_allocator != nullptr ? inode_allocator
                                                  : InodeAllocator::GetInstance()) {}

NamespaceGroup::~NamespaceGroup() {
    if (_schedule_timer != nullptr) {
        on_leader_stop();
    }
}

base::Status NamespaceGroup::init(KVStorage* kv_storage) {
    _kv_storage = kv_storage;
    _namespaces.Modify(init_table);
    return base::Status::OK();
}

void NamespaceGroup::set_member_check(std::function<bool(const base::EndPoint&)> check) {
    _member_check = std::move(check);
}

scoped_refptr<Namespace> NamespaceGroup::new_namespace(uint64_t nsid, const NsStatusMeta& meta) {
    scoped_refptr<Namespace> ns(
        new Namespace(nsid, meta.root_ino(), meta.block_mode(), _kv_storage, _inode_allocator));
    if (_member_check) {
        ns->set_group_member_check(_member_check);
    }
    return ns;
}

std::string NamespaceGroup::nsid2key(uint64_t nsid) { return std::to_string(nsid); }

bool NamespaceGroup::key2nsid(const std::string& key, uint64_t* nsid) {
    if (key.empty() || key.size() > 20) {
        return false;
    }
    uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *nsid = value;
    return true;
}

const char* NamespaceGroup::status_name(int status) {
    switch (status) {
    case NAMESPACE_STATUS_CREATING:
        return "creating";
    case NAMESPACE_STATUS_IN_SERVICE:
        return "in service";
    case NAMESPACE_STATUS_DELETING:
        return "deleting";
    case NAMESPACE_STATUS_DELETED:
        return "deleted";
    default:
        return "unknown";
    }
}

int NamespaceGroup::on_load(KVStorage* kv_storage) {
    stop_the_world();
    join();
    NamespaceMap loaded;
    loaded.init(kTableBuckets, kTableLoadFactor);
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    std::unique_ptr<KVStorageIterator> iter(_kv_storage->new_iterator(NS_META_TABLE));
    if (iter == nullptr) {
        LOG(ERROR) << "fail to load namespace group: no table " << NS_META_TABLE;
        return EIO;
    }
    int rc = 0;
    for (iter->seek_to_first(); iter->valid(); iter->next()) {
        uint64_t nsid = 0;
        NsStatusMeta meta;
        if (!key2nsid(iter->key(), &nsid) ||
            !parse_message_from_array(&meta, iter->raw_value(), iter->value_size(), nullptr)) {
            // One bad record must not take the group's other namespaces out of service.
            LOG(ERROR) << "skip unparsable namespace record, key `" << iter->key() << "'";
            rc = EIO;
            continue;
        }
        const scoped_refptr<Namespace> ns = new_namespace(nsid, meta);
        NamespaceInfo& info = loaded[nsid];
        record_entry(&info, nsid, meta, ns, now);
        info.directory_num = meta.directory_num();
        info.file_num = meta.file_num();
        if (meta.status() == NAMESPACE_STATUS_IN_SERVICE) {
            set_namespace_counter(NAMESPACE_FILE_NUM, nsid, meta.file_num());
            if (ns->on_load(kv_storage) != 0) {
                LOG(ERROR) << "fail to load namespace " << nsid << ", it stays out of service";
                rc = EIO;
            } else {
                info.is_serving = true;
            }
        }
    }
    const base::Status st = iter->status();
    iter.reset();
    if (!st.ok()) {
        LOG(ERROR) << "fail to load namespace group, st:" << StatusText(st);
        return EIO;
    }
    _namespaces.Modify([&loaded](NamespaceMap& map) {
        map = loaded;
        return 1;
    });
    // A group that already leads (a reload on the leader) must not leave its namespaces unable
    // to take changes.
    int64_t token = 0;
    if (is_leader(&token)) {
        for (auto& entry : loaded) {
            if (entry.second.is_serving) {
                entry.second.ns->on_leader_start(token);
            }
        }
    }
    return rc;
}

// ---- queries ----

scoped_refptr<Namespace> NamespaceGroup::get_namespace_and_status(uint64_t nsid,
                                                                  NamespaceStatus* status,
                                                                  uint64_t* dataset_size) {
    DBDNamespaceMap::ScopedPtr ptr;
    CHECK_EQ(0, _namespaces.Read(&ptr)) << "Check failed: 0 == _namespaces.Read(&ptr). ";
    const NamespaceInfo* info = ptr->seek(nsid);
    if (info == nullptr) {
        return nullptr;
    }
    if (status != nullptr) {
        *status = info->status;
    }
    if (dataset_size != nullptr) {
        *dataset_size = info->dataset_size;
    }
    return info->ns;
}

scoped_refptr<Namespace> NamespaceGroup::get_serving_namespace(uint64_t nsid) {
    DBDNamespaceMap::ScopedPtr ptr;
    CHECK_EQ(0, _namespaces.Read(&ptr)) << "Check failed: 0 == _namespaces.Read(&ptr). ";
    const NamespaceInfo* info = ptr->seek(nsid);
    if (info == nullptr || !info->is_serving) {
        return nullptr;
    }
    return info->ns;
}

void NamespaceGroup::query_namespace(uint64_t nsid, QueryNsResponse* response,
                                     raft::Closure* done) {
    NamespaceStatus status = NAMESPACE_STATUS_DELETED;
    uint64_t dataset_size = 0;
    const scoped_refptr<Namespace> ns = get_namespace_and_status(nsid, &status, &dataset_size);
    if (ns != nullptr && status == NAMESPACE_STATUS_IN_SERVICE) {
        response->mutable_ns_stat()->set_dataset_size(dataset_size);
    } else {
        done->status().set_error(ENOENT, "namespace not ready");
    }
    done->Run();
}

void NamespaceGroup::list_namespaces(std::vector<scoped_refptr<Namespace>>* nss,
                                     std::vector<NamespaceStatus>* statuses) {
    DBDNamespaceMap::ScopedPtr ptr;
    CHECK_EQ(0, _namespaces.Read(&ptr)) << "Check failed: 0 == _namespaces.Read(&ptr). ";
    for (const auto& entry : *ptr) {
        nss->push_back(entry.second.ns);
        if (statuses != nullptr) {
            statuses->push_back(entry.second.status);
        }
    }
}

size_t NamespaceGroup::task_count() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _tasks.size();
}

// ---- status changes ----

void NamespaceGroup::sync_namespace_status(uint64_t nsid, uint64_t root_ino, int64_t token,
                                           NamespaceStatus status, raft::Closure* done,
                                           void* context, uint64_t dataset_size,
                                           uint64_t directory_num, uint64_t file_num) {
    base::Status st = add_operation(nsid);
    if (!st.ok()) {
        if (done != nullptr) {
            fail_closure(done, st);
        }
        return;
    }
    NsStatusMeta ns_meta;
    {
        NamespaceConfigReadPtr config;
        st = NamespaceConfigCache::GetInstance()->query(nsid, &config);
        if (!st.ok()) {
            remove_operation(nsid);
            LOG(WARNING) << "fail to update namespace " << nsid << " status to "
                         << status_name(status) << ", error " << StatusText(st);
            if (done != nullptr) {
                fail_closure(done, st);
            }
            return;
        }
        ns_meta.set_block_mode(config->block_mode());
    }
    ns_meta.set_nsid(nsid);
    ns_meta.set_status(status);
    ns_meta.set_root_ino(root_ino);
    ns_meta.set_dataset_size(dataset_size);
    ns_meta.set_directory_num(directory_num);
    ns_meta.set_file_num(file_num);

    KVStorageWriteBatch* batch = _kv_storage->new_batch();
    batch->set_token(token);
    batch->set_barrier();
    GroupChangeClosure* change_done = new_group_change(
        batch, [this, nsid, batch, status, done](const base::Status& result) {
            remove_operation(nsid);
            if (done != nullptr) {
                done->status() = result;
            }
            if (!result.ok()) {
                LOG(WARNING) << "fail to update namespace " << nsid << " status to "
                             << status_name(status) << ", error " << StatusText(result);
            } else {
                LOG(NOTICE) << "success to update namespace " << nsid << " status to "
                            << status_name(status);
            }
            delete batch;
            if (done != nullptr) {
                done->Run();
            }
        });
    change_done->set_context(context);
    base::IOBuf value;
    CHECK(serialize_message_to_iobuf(&ns_meta, &value, nullptr))
        << "Check failed: serialize_message_to_iobuf(&ns_meta, &iobuf, nullptr). ";
    batch->put(NS_META_TABLE, nsid2key(nsid), value);
    _kv_storage->write(batch, change_done);
}

void NamespaceGroup::on_change(const NsGroupChange& /*change*/,
                               KVStorageChangeBatch& change_batch, NsChangeClosure* done) {
    base::Status refused;
    uint64_t nsid = 0;
    if (change_batch.count() != 1) {
        // Applying only a part would leave replicas with a table no record describes.
        refused.set_error(EINVAL, "Group change must hold exactly one change, got %zu",
                          change_batch.count());
    } else if (change_batch.change(0).table != NS_META_TABLE) {
        refused.set_error(EINVAL, "Group change of table %s",
                          change_batch.change(0).table.c_str());
    } else if (!key2nsid(change_batch.change(0).key, &nsid)) {
        refused.set_error(EINVAL, "Group change of a key that is not a namespace id");
    } else if (change_batch.change(0).type == KVStorageChangeBatch::REMOVE) {
        _namespaces.Modify([nsid](NamespaceMap& map) {
            map.erase(nsid);
            return 1;
        });
    } else if (change_batch.change(0).type == KVStorageChangeBatch::PUT) {
        NsStatusMeta meta;
        if (!parse_message_from_iobuf(&meta, change_batch.change(0).value, nullptr)) {
            refused.set_error(EINVAL, "Unparsable namespace record of %lu", nsid);
        } else {
            apply_put(nsid, change_batch.change(0).value, done);
        }
    } else {
        refused.set_error(EINVAL, "Group change of type %d", change_batch.change(0).type);
    }
    if (!refused.ok()) {
        LOG(ERROR) << "refuse namespace group change: " << StatusText(refused);
        if (done != nullptr) {
            done->status() = refused;
        }
    }
    if (done != nullptr) {
        raft::run_closure_in_zthread(done);
    }
}

void NamespaceGroup::apply_put(uint64_t nsid, const base::IOBuf& value, NsChangeClosure* done) {
    NsStatusMeta meta;
    parse_message_from_iobuf(&meta, value, nullptr);
    scoped_refptr<Namespace> ns;
    bool was_serving = false;
    {
        DBDNamespaceMap::ScopedPtr ptr;
        CHECK_EQ(0, _namespaces.Read(&ptr)) << "Check failed: 0 == _namespaces.Read(&ptr). ";
        const NamespaceInfo* info = ptr->seek(nsid);
        if (info != nullptr) {
            ns = info->ns;
            was_serving = info->is_serving;
        }
    }
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    if (ns == nullptr) {
        ns = new_namespace(nsid, meta);
    }
    bool is_serving = false;
    if (meta.status() == NAMESPACE_STATUS_IN_SERVICE && was_serving) {
        // Loading a loaded tree again would find every entry twice.
        is_serving = true;
    } else if (meta.status() == NAMESPACE_STATUS_IN_SERVICE) {
        set_namespace_counter(NAMESPACE_FILE_NUM, nsid, meta.file_num());
        DentryNode* built = done != nullptr ? static_cast<DentryNode*>(done->context()) : nullptr;
        if (built != nullptr) {
            ns->on_load(built);
            *Singleton<ZvarMonitor>::get()->GetMultiAdder(NAMESPACE_DIRECTORY_NUM,
                                                          {std::to_string(nsid)})
                << static_cast<long>(meta.directory_num());
            is_serving = true;
        } else if (ns->on_load(_kv_storage) != 0) {
            LOG(ERROR) << "fail to load namespace " << nsid << ", it stays out of service";
        } else {
            is_serving = true;
        }
        int64_t token = 0;
        if (is_serving && is_leader(&token)) {
            ns->on_leader_start(token);
        }
        if (is_serving) {
            LOG(NOTICE) << "namespace " << nsid << " start to service";
        }
    } else if (ns->is_leader()) {
        ns->on_leader_stop();
    }
    _namespaces.Modify([&](NamespaceMap& map) {
        NamespaceInfo& info = map[nsid];
        record_entry(&info, nsid, meta, ns, now);
        info.is_serving = is_serving;
        return 1;
    });
}

// ---- schedule ----

base::Status NamespaceGroup::add_operation(uint64_t nsid) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (!_operating_namespaces.insert(nsid).second) {
        return base::Status(EBUSY, "Another operation in progress");
    }
    return base::Status::OK();
}

void NamespaceGroup::remove_operation(uint64_t nsid) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _operating_namespaces.erase(nsid);
}

bool NamespaceGroup::check_operation_without_lock(uint64_t nsid) {
    return _operating_namespaces.count(nsid) != 0;
}

void NamespaceGroup::finish_task(NsTask* task) {
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        auto it = _tasks.find(task->nsid);
        if (it == _tasks.end() || it->second != task) {
            LOG(ERROR) << "task of namespace " << task->nsid << " finished unregistered";
            return;
        }
        _tasks.erase(it);
    }
    delete task;
}

int64_t NamespaceGroup::make_leader_and_token(bool is_leader, int64_t token) {
    return is_leader ? (token | kLeaderBit) : 0;
}

bool NamespaceGroup::is_leader(int64_t* token) const {
    const int64_t value = _leader_and_token.load();
    if (value >= 0) {
        return false;
    }
    *token = value & ~kLeaderBit;
    return true;
}

void NamespaceGroup::schedule() {
    int64_t token = 0;
    if (!is_leader(&token)) {
        return;
    }
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    std::vector<scoped_refptr<Namespace>> nss;
    std::vector<NamespaceStatus> statuses;
    std::vector<uint64_t> collectable;
    {
        DBDNamespaceMap::ScopedPtr ptr;
        CHECK_EQ(0, _namespaces.Read(&ptr)) << "Check failed: 0 == _namespaces.Read(&ptr). ";
        for (const auto& entry : *ptr) {
            const NamespaceInfo& info = entry.second;
            if (info.status == NAMESPACE_STATUS_CREATING ||
                info.status == NAMESPACE_STATUS_DELETING) {
                nss.push_back(info.ns);
                statuses.push_back(info.status);
            } else if (info.status == NAMESPACE_STATUS_DELETED &&
                       info.timestamp + static_cast<uint64_t>(
                                            FLAGS_tovrafs_namespace_group_gc_interval_s) <
                           now) {
                collectable.push_back(info.nsid);
            }
        }
    }
    for (uint64_t nsid : collectable) {
        gc_namespace(nsid, token);
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    std::map<uint64_t, NsTask*> running;
    running.swap(_tasks);
    for (size_t i = 0; i < nss.size(); ++i) {
        const uint64_t nsid = nss[i]->nsid();
        auto it = running.find(nsid);
        if (it != running.end()) {
            if (it->second->status != statuses[i] || it->second->token != token) {
                it->second->cancel();
            }
            _tasks[nsid] = it->second;
            running.erase(it);
            continue;
        }
        NsTask* task = nullptr;
        if (statuses[i] == NAMESPACE_STATUS_CREATING) {
            CreatingTask* creating = new CreatingTask;
            creating->builder = new NamespaceBuilder(nsid, nss[i]->root_ino(), _kv_storage,
                                                     _inode_allocator, token);
            task = creating;
        } else {
            DeletingTask* deleting = new DeletingTask;
            deleting->ns = nss[i];
            task = deleting;
        }
        task->group = this;
        task->nsid = nsid;
        task->status = statuses[i];
        task->token = token;
        task->execute();
        _tasks[nsid] = task;
    }
    // A cancelled task stays registered: its own completion ends in finish_task, which must
    // find it there.
    for (auto& entry : running) {
        entry.second->cancel();
        _tasks[entry.first] = entry.second;
    }
}

// ---- creating and deleting ----

void NamespaceGroup::create_namespace(uint64_t nsid, raft::Closure* done) {
    int64_t token = 0;
    if (!is_leader(&token)) {
        fail_closure(done, base::Status(ENOTLEADER, "No permission to create namespace"));
        return;
    }
    if (!_inode_allocator->inode_range_inited()) {
        init_inode_allocator(nsid, done);
        return;
    }
    NamespaceStatus status = NAMESPACE_STATUS_DELETED;
    const scoped_refptr<Namespace> ns = get_namespace_and_status(nsid, &status, nullptr);
    if (ns != nullptr) {
        if (status == NAMESPACE_STATUS_CREATING) {
            done->status().set_error(EINPROGRESS, "Creating in progress");
        } else if (status == NAMESPACE_STATUS_DELETING || status == NAMESPACE_STATUS_DELETED) {
            // Recording CREATING now would bring back a namespace whose data is being removed.
            done->status().set_error(EBUSY, "Namespace is being deleted");
        }
        raft::run_closure_in_zthread(done);
        return;
    }
    const uint64_t root_ino = _inode_allocator->allocate();
    if (root_ino == 0) {
        fail_closure(done, base::Status(EAGAIN, "Fail to allocate the root inode"));
        return;
    }
    sync_namespace_status(nsid, root_ino, token, NAMESPACE_STATUS_CREATING,
                          create_closure([done](const base::Status& st) {
                              if (!st.ok()) {
                                  done->status() = st;
                              } else {
                                  done->status().set_error(EINPROGRESS, "Creating in progress");
                              }
                              done->Run();
                          }),
                          nullptr, 0, 0, 0);
}

void NamespaceGroup::init_inode_allocator(uint64_t nsid, raft::Closure* done) {
    auto* config = new NamespaceConfigReadPtr;
    NamespaceConfigCache::GetInstance()->query(
        nsid, config, create_closure([this, config, done](const base::Status& st) {
            std::unique_ptr<NamespaceConfigReadPtr> holder(config);
            if (!st.ok()) {
                done->status() = st;
                done->Run();
                return;
            }
            const uint64_t config_nsid = (*holder)->nsid();
            const uint32_t inode_range = (*holder)->inode_range();
            holder.reset();
            _inode_allocator->init_inode_range(
                inode_range, create_closure([this, config_nsid, done](const base::Status& st) {
                    if (!st.ok()) {
                        done->status() = st;
                        done->Run();
                        return;
                    }
                    create_namespace(config_nsid, done);
                }));
        }));
}

void NamespaceGroup::finish_creating(uint64_t nsid, int64_t token, scoped_refptr<DentryNode> root,
                                     uint64_t dataset_size, uint64_t directory_num,
                                     uint64_t file_num, raft::Closure* done) {
    if (stopped()) {
        fail_closure(done, base::Status(ESTOP, "Namespace group stopped"));
        return;
    }
    NamespaceStatus status = NAMESPACE_STATUS_DELETED;
    const scoped_refptr<Namespace> ns = get_namespace_and_status(nsid, &status, nullptr);
    if (ns == nullptr || status != NAMESPACE_STATUS_CREATING) {
        raft::run_closure_in_zthread(done);
        return;
    }
    DentryNode* context = root.get();
    sync_namespace_status(
        nsid, ns->root_ino(), token, NAMESPACE_STATUS_IN_SERVICE,
        create_closure([this, nsid, token, root, dataset_size, directory_num, file_num,
                        done](const base::Status& st) {
            if (st.error_code() == EBUSY) {
                delay_execute(FLAGS_tovrafs_namespace_group_retry_ms,
                              [this, nsid, token, root, dataset_size, directory_num, file_num,
                               done]() {
                                  finish_creating(nsid, token, root, dataset_size, directory_num,
                                                  file_num, done);
                              });
                return;
            }
            done->status() = st;
            done->Run();
        }),
        context, dataset_size, directory_num, file_num);
}

void NamespaceGroup::delete_namespace(uint64_t nsid, raft::Closure* done) {
    int64_t token = 0;
    if (!is_leader(&token)) {
        fail_closure(done, base::Status(ENOTLEADER, "No permission to create namespace"));
        return;
    }
    NamespaceStatus status = NAMESPACE_STATUS_DELETED;
    const scoped_refptr<Namespace> ns = get_namespace_and_status(nsid, &status, nullptr);
    if (ns != nullptr &&
        (status == NAMESPACE_STATUS_CREATING || status == NAMESPACE_STATUS_IN_SERVICE)) {
        sync_namespace_status(nsid, ns->root_ino(), token, NAMESPACE_STATUS_DELETING, done,
                              nullptr, 0, 0, 0);
        return;
    }
    if (ns == nullptr) {
        // A creating record still in flight would appear after this answer and live on.
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (check_operation_without_lock(nsid)) {
            done->status().set_error(EBUSY, "Another operation in progress");
        }
    }
    raft::run_closure_in_zthread(done);
}

void NamespaceGroup::finish_deleting(uint64_t nsid, int64_t token) {
    if (stopped()) {
        return;
    }
    NamespaceStatus status = NAMESPACE_STATUS_DELETED;
    const scoped_refptr<Namespace> ns = get_namespace_and_status(nsid, &status, nullptr);
    if (ns != nullptr && status == NAMESPACE_STATUS_DELETING) {
        gc_namespace(nsid, token);
    }
}

// ---- garbage collection, leadership, stop ----

void NamespaceGroup::gc_namespace(uint64_t nsid, int64_t token) {
    const base::Status st = add_operation(nsid);
    if (!st.ok()) {
        LOG(NOTICE) << "fail to gc namespace " << nsid << ", st " << StatusText(st);
        return;
    }
    KVStorageWriteBatch* batch = _kv_storage->new_batch();
    batch->set_token(token);
    GroupChangeClosure* change_done =
        new_group_change(batch, [this, nsid, batch](const base::Status& result) {
            remove_operation(nsid);
            if (!result.ok()) {
                LOG(WARNING) << "fail to gc namespace " << nsid << ", error "
                             << StatusText(result);
            } else {
                LOG(NOTICE) << "success to gc namespace " << nsid;
            }
            delete batch;
        });
    batch->remove(NS_META_TABLE, nsid2key(nsid));
    _kv_storage->write(batch, change_done);
}

void NamespaceGroup::on_leader_start(int64_t token) {
    LOG(NOTICE) << "namespace group leader start";
    _leader_and_token.exchange(make_leader_and_token(true, token));
    std::vector<scoped_refptr<Namespace>> serving;
    {
        DBDNamespaceMap::ScopedPtr ptr;
        CHECK_EQ(0, _namespaces.Read(&ptr)) << "Check failed: 0 == _namespaces.Read(&ptr). ";
        for (const auto& entry : *ptr) {
            if (entry.second.is_serving) {
                serving.push_back(entry.second.ns);
            }
        }
    }
    for (const scoped_refptr<Namespace>& ns : serving) {
        ns->on_leader_start(token);
    }
    _schedule_timer = new ScheduleTimer;
    CHECK_EQ(0, _schedule_timer->init(this, FLAGS_tovrafs_namespace_group_schedule_interval_s *
                                                1000));
    _schedule_timer->start();
}

void NamespaceGroup::on_leader_stop() {
    LOG(NOTICE) << "namespace group leader stop";
    if (_schedule_timer != nullptr) {
        _schedule_timer->destroy();
        _schedule_timer->join();
        delete _schedule_timer;
        _schedule_timer = nullptr;
    }
    _leader_and_token.exchange(0);
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        for (auto& entry : _tasks) {
            entry.second->cancel();
        }
    }
    std::vector<scoped_refptr<Namespace>> nss;
    std::vector<NamespaceStatus> statuses;
    list_namespaces(&nss, &statuses);
    for (size_t i = 0; i < nss.size(); ++i) {
        if (statuses[i] == NAMESPACE_STATUS_IN_SERVICE && nss[i]->is_leader()) {
            nss[i]->on_leader_stop();
        }
    }
}

void NamespaceGroup::stop_the_world() {
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        for (auto& entry : _tasks) {
            entry.second->cancel();
        }
    }
    while (true) {
        _mutex.lock();
        if (_tasks.empty()) {
            break;
        }
        _mutex.unlock();
        zthread_usleep(10000);
    }
    std::vector<scoped_refptr<Namespace>> nss;
    list_namespaces(&nss, nullptr);
    for (const scoped_refptr<Namespace>& ns : nss) {
        ns->stop();
    }
    _mutex.unlock();
}

void NamespaceGroup::stop() {
    _stopped.store(true);
    stop_the_world();
}

void NamespaceGroup::join() {
    std::vector<scoped_refptr<Namespace>> collected;
    _namespaces.Modify([&collected](NamespaceMap& map) {
        if (collected.empty()) {
            for (auto& entry : map) {
                collected.push_back(entry.second.ns);
            }
        }
        map.clear();
        return 1;
    });
    for (const scoped_refptr<Namespace>& ns : collected) {
        ns->join();
    }
}

}  // namespace tovrafs
