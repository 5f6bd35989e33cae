#include "metaserver/test/namespace_test_util.h"

#include <sys/stat.h>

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

StoreGroup::StoreGroup(int size, const std::string& group_id) {
    std::vector<raft::PeerId> peers;
    std::vector<int> ports;
    for (int i = 0; i < size; ++i) {
        _folders.emplace_back(new TempFolder);
        ports.push_back(pick_free_port());
        base::EndPoint addr;
        CHECK_EQ(0, base::str2endpoint("127.0.0.1", ports[i], &addr));
        peers.emplace_back(addr, 0);
    }
    for (int i = 0; i < size; ++i) {
        _members.emplace_back(new LocalMember(_folders[i]->path() + "/raft", group_id, ports[i]));
        _allocators.push_back(new InodeAllocator);
        InodeAllocator::Options allocator_options;
        allocator_options.raft_replica = _members[i]->replica();
        CHECK(_allocators[i]->init(allocator_options).ok());
        _captures.push_back(new NamespaceChangeCapture);
        _stores.push_back(new RocksDBKVStorage);
        KVStorageOptions options;
        options.path = _folders[i]->path() + "/kv";
        options.tables = metaserver_tables();
        options.replica = _members[i]->replica();
        options.change_capture = _captures[i];
        CHECK(_stores[i]->init(options).ok());
    }
    for (int i = 0; i < size; ++i) {
        CHECK(_members[i]->start(peers).ok());
    }
}

StoreGroup::~StoreGroup() {
    for (auto& member : _members) {
        member->stop();
    }
}

int StoreGroup::wait_leader(int timeout_ms) {
    int leader = -1;
    wait_until(
        [&] {
            for (int i = 0; i < size(); ++i) {
                if (_stores[i]->is_leader()) {
                    leader = i;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    if (leader >= 0 && !_range_claimed) {
        raft::SynchronizedClosure claimed;
        _allocators[leader]->init_inode_range(1, &claimed);
        claimed.wait();
        if (!claimed.status().ok()) {
            LOG(ERROR) << "fail to claim the inode range: " << claimed.status();
            return -1;
        }
        _range_claimed = true;
    }
    return leader;
}

KVStorage* StoreGroup::store(int i) const {
    return _stores[i];
}

base::EndPoint StoreGroup::raft_addr(int i) const {
    return _members[i]->peer().addr;
}

int64_t StoreGroup::term(int i) const {
    return _members[i]->replica()->term();
}

namespace {

void dump_directory(DentryNode* node, const std::string& path, std::string* out) {
    InodeAttr attr;
    node->get_attr(&attr);
    *out += (path.empty() ? "/" : path) + " " + attr.ShortDebugString() + "\n";
    std::string marker;
    while (true) {
        std::string next_marker;
        std::vector<std::string> names;
        std::vector<scoped_refptr<DentryNode>> children;
        node->get_subentries(marker, 64, &next_marker, &names, &children);
        for (size_t i = 0; i < names.size(); ++i) {
            dump_directory(children[i].get(), path + "/" + names[i], out);
        }
        if (next_marker.empty()) {
            return;
        }
        marker = next_marker;
    }
}

}  // namespace

std::string dump_tree(Namespace* ns) {
    std::string out;
    dump_directory(ns->root().get(), "", &out);
    return out;
}

std::string dump_tables(KVStorage* store, uint64_t nsid) {
    std::string begin;
    std::string end;
    Namespace::kv_storage_key_range(nsid, &begin, &end);
    std::string out;
    for (const char* table : {DIRECTORY_ENTRY_TABLE, FILE_ENTRY_TABLE, NS_JOB_TABLE}) {
        std::unique_ptr<KVStorageIterator> iter(store->new_iterator(table));
        CHECK(iter != nullptr) << table;
        for (iter->seek(begin); iter->valid() && iter->key() < end; iter->next()) {
            std::string value;
            if (std::string(table) == NS_JOB_TABLE) {
                NamespaceJobMeta meta;
                value = parse_message_from_iobuf(&meta, iter->value(), nullptr)
                            ? meta.ShortDebugString()
                            : "(unparsable)";
            } else {
                InodeAttr attr;
                value = parse_message_from_iobuf(&attr, iter->value(), nullptr)
                            ? attr.ShortDebugString()
                            : "(unparsable)";
            }
            out += std::string(table) + " " + iter->key() + " " + value + "\n";
        }
    }
    return out;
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
