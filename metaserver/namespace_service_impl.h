// NamespaceServiceImpl: the metadata server's NamespaceService. Each call goes to the namespace of
// its nsid in the server's NamespaceGroup, when that namespace is in service; otherwise it is
// answered ENOENT "namespace not ready". A call whose method the namespace does not serve in this
// build is answered ENOSYS.
//
// Changing calls (setattr, create, mkdir, delete_path, rename, lease calls, allocate_unique_id)
// first pass the access check, when one is set: a caller whose access mode is not read-write (or
// none) for the namespace gets EACCES, and a forbidden caller gets EACCES on every call.
//
// The service does not own the group or the check, which must outlive it. Handlers run on the
// RPC server's zthreads, many at once.

#pragma once

#include <stdint.h>

#include <functional>

#include "base/status.h"
#include "proto/namespace.pb.h"

namespace zelno {
namespace rpc {
class Controller;
}  // namespace rpc
}  // namespace zelno

namespace tovrafs {

class Namespace;
class NamespaceGroup;

class NamespaceServiceImpl : public NamespaceService {
public:
    // OK to serve; EACCES (or another refusal) to answer instead. ns is the namespace called,
    // cntl the call's controller; is_change tells a changing call.
    typedef std::function<base::Status(Namespace* ns, const zelno::rpc::Controller* cntl,
                                       bool is_change)>
        AccessCheck;

    explicit NamespaceServiceImpl(NamespaceGroup* group, AccessCheck access_check = nullptr);

    void lookup(google::protobuf::RpcController* cntl, const LookupRequest* request,
                LookupResponse* response, google::protobuf::Closure* done) override;
    void getattr(google::protobuf::RpcController* cntl, const GetAttrRequest* request,
                 GetAttrResponse* response, google::protobuf::Closure* done) override;
    void setattr(google::protobuf::RpcController* cntl, const SetAttrRequest* request,
                 SetAttrResponse* response, google::protobuf::Closure* done) override;
    void readdir(google::protobuf::RpcController* cntl, const ReaddirRequest* request,
                 ReaddirResponse* response, google::protobuf::Closure* done) override;
    void create(google::protobuf::RpcController* cntl, const CreateRequest* request,
                CreateResponse* response, google::protobuf::Closure* done) override;
    void mkdir(google::protobuf::RpcController* cntl, const MkdirRequest* request,
               MkdirResponse* response, google::protobuf::Closure* done) override;
    void delete_path(google::protobuf::RpcController* cntl, const DeletePathRequest* request,
                     DeletePathResponse* response, google::protobuf::Closure* done) override;
    void rename(google::protobuf::RpcController* cntl, const RenameRequest* request,
                RenameResponse* response, google::protobuf::Closure* done) override;
    void acquire_lease(google::protobuf::RpcController* cntl, const AcquireLeaseRequest* request,
                       AcquireLeaseResponse* response, google::protobuf::Closure* done) override;
    void release_lease(google::protobuf::RpcController* cntl, const ReleaseLeaseRequest* request,
                       ReleaseLeaseResponse* response, google::protobuf::Closure* done) override;
    void renew_lease(google::protobuf::RpcController* cntl, const RenewLeaseRequest* request,
                     RenewLeaseResponse* response, google::protobuf::Closure* done) override;
    void allocate_unique_id(google::protobuf::RpcController* cntl,
                            const AllocateUniqueIdRequest* request,
                            AllocateUniqueIdResponse* response,
                            google::protobuf::Closure* done) override;

private:
    NamespaceGroup* const _group;
    const AccessCheck _access_check;
};

}  // namespace tovrafs
