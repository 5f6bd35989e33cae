#include "metaserver/test/namespace_test_util.h"

#include <sys/stat.h>

#include "base/clock.h"
#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "metaserver/settings.h"
#include "metaserver/test/replica_test_util.h"
#include "raft/util.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/server.h"

namespace tovrafs {
namespace testing {

void NamespaceChangeCapture::add(Namespace* ns) {
    std::lock_guard<std::mutex> guard(_mutex);
    _namespaces[ns->nsid()] = ns;
}

void NamespaceChangeCapture::remove(uint64_t nsid) {
    std::lock_guard<std::mutex> guard(_mutex);
    _namespaces.erase(nsid);
}

void NamespaceChangeCapture::set_observer(Observer observer) {
    std::lock_guard<std::mutex> guard(_mutex);
    _observer = std::move(observer);
}

void NamespaceChangeCapture::on_change(Iterator& iter) {
    for (; iter.valid(); iter.next()) {
        NsChangeMeta meta;
        Namespace* ns = nullptr;
        if (!iter.changes().user_meta().empty() &&
            parse_message_from_iobuf(&meta, iter.changes().user_meta(), nullptr) &&
            meta.type() == NS_CHANGE_TYPE_NS && meta.has_ns_meta()) {
            Observer observer;
            {
                std::lock_guard<std::mutex> guard(_mutex);
                auto it = _namespaces.find(meta.ns_meta().nsid());
                ns = it != _namespaces.end() ? it->second : nullptr;
                observer = _observer;
            }
            if (observer) {
                observer(meta.ns_meta(), iter.changes());
            }
        }
        if (ns != nullptr) {
            ns->on_change(meta.ns_meta(), iter.changes(),
                          static_cast<NsChangeClosure*>(iter.done()));
        } else if (iter.done() != nullptr) {
            iter.done()->Run();
        }
    }
}

void NamespaceChangeCapture::on_leader_start(int64_t term) {
    std::lock_guard<std::mutex> guard(_mutex);
    for (auto& entry : _namespaces) {
        entry.second->on_leader_start(term);
    }
}

void NamespaceChangeCapture::on_leader_stop() {
    std::lock_guard<std::mutex> guard(_mutex);
    for (auto& entry : _namespaces) {
        entry.second->on_leader_stop();
    }
}

namespace {

class NamespaceServiceOverNamespace : public NamespaceService {
public:
    explicit NamespaceServiceOverNamespace(Namespace* ns) : _ns(ns) {}

    void lookup(google::protobuf::RpcController* cntl, const LookupRequest* request,
                LookupResponse* response, google::protobuf::Closure* done) override {
        _ns->lookup(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }
    void getattr(google::protobuf::RpcController* cntl, const GetAttrRequest* request,
                 GetAttrResponse* response, google::protobuf::Closure* done) override {
        _ns->getattr(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }
    void readdir(google::protobuf::RpcController* cntl, const ReaddirRequest* request,
                 ReaddirResponse* response, google::protobuf::Closure* done) override {
        _ns->readdir(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }
    void allocate_unique_id(google::protobuf::RpcController* cntl,
                            const AllocateUniqueIdRequest* request,
                            AllocateUniqueIdResponse* response,
                            google::protobuf::Closure* done) override {
        _ns->allocate_unique_id(request, response, done,
                                static_cast<zelno::rpc::Controller*>(cntl));
    }
    void create(google::protobuf::RpcController* cntl, const CreateRequest* request,
                CreateResponse* response, google::protobuf::Closure* done) override {
        _ns->create(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }
    void mkdir(google::protobuf::RpcController* cntl, const MkdirRequest* request,
               MkdirResponse* response, google::protobuf::Closure* done) override {
        _ns->mkdir(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }
    void setattr(google::protobuf::RpcController* cntl, const SetAttrRequest* request,
                 SetAttrResponse* response, google::protobuf::Closure* done) override {
        _ns->setattr(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }
    void rename(google::protobuf::RpcController* cntl, const RenameRequest* request,
                RenameResponse* response, google::protobuf::Closure* done) override {
        _ns->rename(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }
    void acquire_lease(google::protobuf::RpcController* cntl, const AcquireLeaseRequest* request,
                       AcquireLeaseResponse* response, google::protobuf::Closure* done) override {
        _ns->acquire_lease(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }
    void release_lease(google::protobuf::RpcController* cntl, const ReleaseLeaseRequest* request,
                       ReleaseLeaseResponse* response, google::protobuf::Closure* done) override {
        _ns->release_lease(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }
    void renew_lease(google::protobuf::RpcController* cntl, const RenewLeaseRequest* request,
                     RenewLeaseResponse* response, google::protobuf::Closure* done) override {
        _ns->renew_lease(request, response, done, static_cast<zelno::rpc::Controller*>(cntl));
    }

private:
    Namespace* _ns;
};

}  // namespace

NamespaceServer::NamespaceServer(Namespace* ns)
    : _service(new NamespaceServiceOverNamespace(ns)), _server(new zelno::rpc::Server) {
    CHECK_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &_addr));
    CHECK_EQ(0, _server->AddService(_service.get(), zelno::rpc::SERVER_DOESNT_OWN_SERVICE));
    CHECK_EQ(0, _server->Start(_addr, nullptr));
}

NamespaceServer::~NamespaceServer() {
    _server->Stop(0);
    _server->Join();
}

ReplicatedNamespaces::ReplicatedNamespaces(int size) {
    std::vector<raft::PeerId> peers;
    for (int i = 0; i < size; ++i) {
        _folders.emplace_back(new TempFolder);
        base::EndPoint addr;
        CHECK_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &addr));
        peers.emplace_back(addr, 0);
    }
    _namespaces.resize(size);
    for (int i = 0; i < size; ++i) {
        _members.emplace_back(
            new LocalMember(_folders[i]->path() + "/raft", "ns_group", peers[i].addr.port));
        _captures.push_back(new NamespaceChangeCapture);
        _allocators.push_back(new InodeAllocator);
        InodeAllocator::Options allocator_options;
        allocator_options.raft_replica = _members[i]->replica();
        CHECK(_allocators[i]->init(allocator_options).ok());
        RocksDBKVStorage* store = new RocksDBKVStorage;
        KVStorageOptions options;
        options.path = _folders[i]->path() + "/kv";
        options.tables = metaserver_tables();
        options.replica = _members[i]->replica();
        options.change_capture = _captures[i];
        CHECK(store->init(options).ok());
        _stores.push_back(store);
        _running.push_back(true);
    }
    for (int i = 0; i < size; ++i) {
        CHECK(_members[i]->start(peers).ok());
    }
}

ReplicatedNamespaces::~ReplicatedNamespaces() {
    for (int i = 0; i < size(); ++i) {
        for (auto& entry : _namespaces[i]) {
            _captures[i]->remove(entry.first);
            entry.second->stop();
            entry.second->join();
        }
        _namespaces[i].clear();
    }
    for (int i = 0; i < size(); ++i) {
        _members[i].reset();
    }
}

int ReplicatedNamespaces::wait_leader(int timeout_ms) {
    int leader = -1;
    wait_until(
        [&] {
            for (int i = 0; i < size(); ++i) {
                if (_running[i] && _stores[i]->is_leader()) {
                    leader = i;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    if (leader >= 0 && !_inode_range_claimed) {
        raft::SynchronizedClosure claimed;
        _allocators[leader]->init_inode_range(1, &claimed);
        claimed.wait();
        if (!claimed.status().ok()) {
            LOG(ERROR) << "fail to claim the inode range: " << claimed.status();
            return -1;
        }
        _inode_range_claimed = true;
    }
    return leader;
}

int64_t ReplicatedNamespaces::term(int i) {
    return _members[i]->replica()->term();
}

base::EndPoint ReplicatedNamespaces::raft_addr(int i) {
    return _members[i]->peer().addr;
}

base::Status ReplicatedNamespaces::write(const std::function<void(KVStorageWriteBatch*)>& fill) {
    const int leader = wait_leader();
    if (leader < 0) {
        return base::Status(EAGAIN, "No leader");
    }
    std::unique_ptr<KVStorageWriteBatch> batch(_stores[leader]->new_batch());
    fill(batch.get());
    // A change without a namespace meta reaches no namespace: rows only.
    const base::Status st = write_and_wait(_stores[leader], batch.get());
    if (!st.ok()) {
        return st;
    }
    // An empty write behind it: once a member applied that one, it applied the rows too.
    std::unique_ptr<KVStorageWriteBatch> marker(_stores[leader]->new_batch());
    const std::string key = "replicated-marker-" + std::to_string(base::monotonic_time_us());
    marker->put(NS_META_TABLE, key, base::IOBuf());
    const base::Status marked = write_and_wait(_stores[leader], marker.get());
    if (!marked.ok()) {
        return marked;
    }
    for (int i = 0; i < size(); ++i) {
        base::IOBuf value;
        if (_running[i] &&
            !wait_until([&] { return _stores[i]->get(NS_META_TABLE, key, &value).ok(); },
                        20000)) {
            return base::Status(ETIMEDOUT, "member %d did not apply the rows", i);
        }
    }
    return base::Status::OK();
}

void ReplicatedNamespaces::open(uint64_t nsid, bool block_mode) {
    if (block_mode) {
        _block_mode.insert(nsid);
    }
    for (int i = 0; i < size(); ++i) {
        if (_running[i]) {
            reopen(i, nsid);
        }
    }
}

void ReplicatedNamespaces::reopen(int i, uint64_t nsid) {
    scoped_refptr<Namespace>& slot = _namespaces[i][nsid];
    if (slot != nullptr) {
        _captures[i]->remove(nsid);
        slot->stop();
        slot->join();
    }
    slot = new Namespace(nsid, ROOT, _block_mode.count(nsid) != 0, _stores[i], _allocators[i]);
    CHECK_EQ(0, slot->on_load(_stores[i]));
    _captures[i]->add(slot.get());
    if (_stores[i]->is_leader()) {
        slot->on_leader_start(_members[i]->replica()->term());
    }
}

void ReplicatedNamespaces::kill(int i) {
    _running[i] = false;
    _members[i]->stop();
}

std::string ReplicatedNamespaces::dump_store(int i, uint64_t nsid) {
    std::string begin;
    std::string end;
    Namespace::kv_storage_key_range(nsid, &begin, &end);
    std::string text;
    for (const char* table : {DIRECTORY_ENTRY_TABLE, FILE_ENTRY_TABLE, NS_JOB_TABLE}) {
        std::unique_ptr<KVStorageIterator> iter(_stores[i]->new_iterator(table));
        for (iter->seek(begin); iter->valid() && iter->key() < end; iter->next()) {
            text += std::string(table) + " " + iter->key() + " ";
            if (std::string(table) == NS_JOB_TABLE) {
                NamespaceJobMeta meta;
                meta.ParseFromArray(iter->raw_value(), static_cast<int>(iter->value_size()));
                text += meta.ShortDebugString();
            } else {
                InodeAttr attr;
                attr.ParseFromArray(iter->raw_value(), static_cast<int>(iter->value_size()));
                text += attr.ShortDebugString();
            }
            text += "\n";
        }
    }
    return text;
}

namespace {

void dump_node(DentryNode* node, const std::string& path, std::string* text) {
    *text += (path.empty() ? "/" : path) + " " + node->attr().ShortDebugString() + "\n";
    std::string marker;
    do {
        std::string next_marker;
        std::vector<std::string> names;
        std::vector<scoped_refptr<DentryNode>> nodes;
        node->get_subentries(marker, 64, &next_marker, &names, &nodes);
        for (size_t k = 0; k < names.size(); ++k) {
            dump_node(nodes[k].get(), path + "/" + names[k], text);
        }
        marker = next_marker;
    } while (!marker.empty());
}

}  // namespace

std::string ReplicatedNamespaces::dump_tree(Namespace* ns) {
    std::string text;
    dump_node(ns->root().get(), "", &text);
    return text;
}

std::string ReplicatedNamespaces::wait_equal(uint64_t nsid, int timeout_ms) {
    std::string difference;
    wait_until(
        [&] {
            difference.clear();
            int first = -1;
            for (int i = 0; i < size() && difference.empty(); ++i) {
                if (!_running[i]) {
                    continue;
                }
                if (first < 0) {
                    first = i;
                }
                const std::string rows = dump_store(i, nsid);
                const std::string tree = dump_tree(ns(i, nsid));
                if (rows != dump_store(first, nsid)) {
                    difference = "rows of member " + std::to_string(i) + ":\n" + rows +
                                 "member " + std::to_string(first) + ":\n" +
                                 dump_store(first, nsid);
                } else if (tree != dump_tree(ns(first, nsid))) {
                    difference = "tree of member " + std::to_string(i) + ":\n" + tree +
                                 "member " + std::to_string(first) + ":\n" +
                                 dump_tree(ns(first, nsid));
                } else {
                    scoped_refptr<Namespace> loaded(
                        new Namespace(nsid, ROOT, false, _stores[i], nullptr));
                    const int rc = loaded->on_load(_stores[i]);
                    const std::string loaded_tree = dump_tree(loaded.get());
                    loaded->stop();
                    loaded->join();
                    if (rc != 0 || loaded_tree != tree) {
                        difference = "tree of member " + std::to_string(i) + ":\n" + tree +
                                     "loaded from its store:\n" + loaded_tree;
                    }
                }
            }
            return difference.empty();
        },
        timeout_ms);
    return difference;
}

base::IOBuf attr_value(uint64_t inode, uint32_t mode) {
    InodeAttr attr;
    attr.set_inode(inode);
    attr.set_mode(mode);
    base::IOBuf value;
    CHECK(serialize_message_to_iobuf(&attr, &value, nullptr));
    return value;
}

base::Status write_and_wait(KVStorage* store, KVStorageWriteBatch* batch) {
    raft::SynchronizedClosure done;
    store->write(batch, &done);
    done.wait();
    return done.status();
}

}  // namespace testing
}  // namespace tovrafs
