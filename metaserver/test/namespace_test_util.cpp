#include "metaserver/test/namespace_test_util.h"

#include <sys/stat.h>

#include "base/logging.h"
#include "common/proto_helpers.h"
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

void NamespaceChangeCapture::on_change(Iterator& iter) {
    for (; iter.valid(); iter.next()) {
        NsChangeMeta meta;
        Namespace* ns = nullptr;
        if (!iter.changes().user_meta().empty() &&
            parse_message_from_iobuf(&meta, iter.changes().user_meta(), nullptr) &&
            meta.type() == NS_CHANGE_TYPE_NS && meta.has_ns_meta()) {
            std::lock_guard<std::mutex> guard(_mutex);
            auto it = _namespaces.find(meta.ns_meta().nsid());
            ns = it != _namespaces.end() ? it->second : nullptr;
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
