#include "metaserver/namespace_service_impl.h"

#include <errno.h>

#include <utility>

#include "base/logging.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_group.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"

namespace tovrafs {

namespace {

// Calls method(ns, request, response, done, cntl) when that call is well-formed for Namespace,
// and tells whether it did: the handlers serve a method as soon as Namespace has it.
template <typename Method, typename... Args>
auto invoke_if_served(Method&& method, int, Namespace* ns, Args&&... args)
    -> decltype(method(ns, std::forward<Args>(args)...), bool()) {
    method(ns, std::forward<Args>(args)...);
    return true;
}

template <typename Method, typename... Args>
bool invoke_if_served(Method&&, long, Namespace*, Args&&...) {
    return false;
}

template <typename Req, typename Resp, typename Method>
void serve(NamespaceGroup* group, const NamespaceServiceImpl::AccessCheck& access_check,
           google::protobuf::RpcController* controller, const Req* request, Resp* response,
           google::protobuf::Closure* done, uint64_t nsid, bool is_change, Method&& method) {
    zelno::rpc::ClosureGuard done_guard(done);
    auto* cntl = static_cast<zelno::rpc::Controller*>(controller);
    const scoped_refptr<Namespace> ns = group->get_serving_namespace(nsid);
    if (ns == nullptr) {
        response->mutable_status()->set_errcode(ENOENT);
        response->mutable_status()->set_errmsg("namespace not ready");
        return;
    }
    if (access_check) {
        const base::Status st = access_check(ns.get(), cntl, is_change);
        if (!st.ok()) {
            response->mutable_status()->set_errcode(st.error_code());
            response->mutable_status()->set_errmsg(st.error_str());
            return;
        }
    }
    if (invoke_if_served(method, 0, ns.get(), request, response, done_guard.release(), cntl)) {
        return;
    }
    done_guard.reset(done);
    response->mutable_status()->set_errcode(ENOSYS);
    response->mutable_status()->set_errmsg("Method not supported by this server");
}

}  // namespace

// Each method's lambda names the Namespace method it routes to; its trailing return type makes
// an absent method a substitution failure rather than an error.
#define TOVRAFS_NS_ROUTE(method_name)                                                     \
    [](auto* ns, auto... args) -> decltype(ns->method_name(args...)) {                    \
        return ns->method_name(args...);                                                  \
    }

NamespaceServiceImpl::NamespaceServiceImpl(NamespaceGroup* group, AccessCheck access_check)
    : _group(group), _access_check(std::move(access_check)) {}

void NamespaceServiceImpl::lookup(google::protobuf::RpcController* cntl,
                                  const LookupRequest* request, LookupResponse* response,
                                  google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), false,
          TOVRAFS_NS_ROUTE(lookup));
}

void NamespaceServiceImpl::getattr(google::protobuf::RpcController* cntl,
                                   const GetAttrRequest* request, GetAttrResponse* response,
                                   google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), false,
          TOVRAFS_NS_ROUTE(getattr));
}

void NamespaceServiceImpl::setattr(google::protobuf::RpcController* cntl,
                                   const SetAttrRequest* request, SetAttrResponse* response,
                                   google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), true,
          TOVRAFS_NS_ROUTE(setattr));
}

void NamespaceServiceImpl::readdir(google::protobuf::RpcController* cntl,
                                   const ReaddirRequest* request, ReaddirResponse* response,
                                   google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), false,
          TOVRAFS_NS_ROUTE(readdir));
}

void NamespaceServiceImpl::create(google::protobuf::RpcController* cntl,
                                  const CreateRequest* request, CreateResponse* response,
                                  google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), true,
          TOVRAFS_NS_ROUTE(create));
}

void NamespaceServiceImpl::mkdir(google::protobuf::RpcController* cntl,
                                 const MkdirRequest* request, MkdirResponse* response,
                                 google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), true,
          TOVRAFS_NS_ROUTE(mkdir));
}

void NamespaceServiceImpl::delete_path(google::protobuf::RpcController* cntl,
                                       const DeletePathRequest* request,
                                       DeletePathResponse* response,
                                       google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), true,
          TOVRAFS_NS_ROUTE(delete_path));
}

void NamespaceServiceImpl::rename(google::protobuf::RpcController* cntl,
                                  const RenameRequest* request, RenameResponse* response,
                                  google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), true,
          TOVRAFS_NS_ROUTE(rename));
}

void NamespaceServiceImpl::acquire_lease(google::protobuf::RpcController* cntl,
                                         const AcquireLeaseRequest* request,
                                         AcquireLeaseResponse* response,
                                         google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), true,
          TOVRAFS_NS_ROUTE(acquire_lease));
}

void NamespaceServiceImpl::release_lease(google::protobuf::RpcController* cntl,
                                         const ReleaseLeaseRequest* request,
                                         ReleaseLeaseResponse* response,
                                         google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), true,
          TOVRAFS_NS_ROUTE(release_lease));
}

void NamespaceServiceImpl::renew_lease(google::protobuf::RpcController* cntl,
                                       const RenewLeaseRequest* request,
                                       RenewLeaseResponse* response,
                                       google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), true,
          TOVRAFS_NS_ROUTE(renew_lease));
}

void NamespaceServiceImpl::allocate_unique_id(google::protobuf::RpcController* cntl,
                                              const AllocateUniqueIdRequest* request,
                                              AllocateUniqueIdResponse* response,
                                              google::protobuf::Closure* done) {
    serve(_group, _access_check, cntl, request, response, done, request->nsid(), true,
          TOVRAFS_NS_ROUTE(allocate_unique_id));
}

#undef TOVRAFS_NS_ROUTE

}  // namespace tovrafs
