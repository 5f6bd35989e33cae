// The cluster backend's directory listing: the whole directory batch after batch, or one page.

#include <errno.h>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "client/cluster_backend.h"
#include "client/cluster_backend_call.h"
#include "common/closure_helper.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_int32(tovrafs_client_readdir_batch, 4096, "max entry count per readdir request");
namespace {
const bool g_readdir_batch_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_client_readdir_batch, zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

namespace {

// Merges the reply's entries into the map: a name already there takes the latest record.
void merge_entries(ReaddirResponse* res, std::map<std::string, Attribute>* attr_map,
                   bool log_names) {
    for (Dentry& dentry : *res->mutable_dentries()) {
        if (log_names) {
            VLOG(87) << "name: " << dentry.name();
        }
        auto it = attr_map->find(dentry.name());
        if (it == attr_map->end()) {
            it = attr_map->emplace(dentry.name(), Attribute(false, OBJECT_TYPE_NORMAL)).first;
        }
        it->second.deserialize(std::move(*dentry.mutable_inode_attr()));
    }
}

// A reply that claims more entries follow must say where they start, somewhere other than where
// this request started: otherwise the listing would never end.
bool makes_progress(const ReaddirRequest& req, const ReaddirResponse& res) {
    return res.is_eof() || (!res.next_marker().empty() && res.next_marker() != req.marker());
}

void log_readdir_reply(const TovraRequestKey& req_key, const ReaddirRequest& req,
                       const ReaddirResponse& res) {
    if (res.status().errcode() != 0) {
        LOG(WARNING) << "readdir failed, req_key: " << req_key << ", marker: " << req.marker()
                     << ", st: " << wire_status_text(res.status());
        return;
    }
    LOG(INFO) << "readdir success, req_key: " << req_key << ", marker: " << req.marker()
              << ", next_marker: " << res.next_marker() << ", is_eof: " << res.is_eof()
              << ", entry_size: " << res.dentries_size() << ", st: " << res.status().errmsg();
}

// Ends a listing whose reply does not move on (see makes_progress) with EIO.
void fail_stuck_listing(const TovraRequestKey& req_key, const ReaddirRequest& req,
                        const ReaddirResponse& res, raft::Closure* done) {
    LOG(ERROR) << "readdir reply claims more entries without a new marker, req_key: " << req_key
               << ", marker: " << req.marker() << ", next_marker: " << res.next_marker();
    done->status().set_error(EIO, "readdir reply without a new marker");
}

// A listing request of rpath with a fresh log id.
ReaddirRequest* new_readdir_request(const TovraRequestKey& req_key, uint32_t max_count) {
    auto* req = new ReaddirRequest;
    req->mutable_req_id()->set_log_id(next_log_id());
    req->mutable_user_info()->set_uid(0);
    req->set_path(req_key.rpath);
    req->set_nsid(req_key.nsid);
    req->set_max_count(max_count);
    return req;
}

}  // namespace

void TovraBackendClient::readdir(const TovraRequestKey& req_key, ReaddirPage* page,
                                 raft::Closure* done) {
    if (page->count != 0) {
        readdir_page(req_key, page, done);
        return;
    }
    // Set before the listing starts: done may run, and the caller free the page, at any moment
    // after it.
    page->eof = true;
    readdir_all(req_key, &page->attr_map, done);
}

void TovraBackendClient::readdir_all(const TovraRequestKey& req_key,
                                     std::map<std::string, Attribute>* attr_map,
                                     raft::Closure* done) {
    ReaddirRequest* req =
        new_readdir_request(req_key, static_cast<uint32_t>(FLAGS_tovrafs_client_readdir_batch));
    auto* res = new ReaddirResponse;
    raft::Closure* finish = create_closure([done, req, res](base::Status& st) {
        done->status().swap(st);
        delete res;
        delete req;
        done->Run();
    });
    readdir_batch(req_key, req, res, attr_map, finish);
}

void TovraBackendClient::readdir_batch(const TovraRequestKey& req_key, ReaddirRequest* req,
                                       ReaddirResponse* res,
                                       std::map<std::string, Attribute>* attr_map,
                                       raft::Closure* done) {
    issue_namespace_request(
        &_stub, req_key.nsid, &NamespaceServiceStub::readdir, req, res,
        create_pb_closure([this, &req_key, req, res, attr_map, done]() {
            log_readdir_reply(req_key, *req, *res);
            if (res->status().errcode() != 0) {
                set_mapped_status(res->status(), done);
                done->Run();
                return;
            }
            merge_entries(res, attr_map, true);
            if (res->is_eof()) {
                done->Run();
                return;
            }
            if (!makes_progress(*req, *res)) {
                fail_stuck_listing(req_key, *req, *res, done);
                done->Run();
                return;
            }
            req->mutable_marker()->swap(*res->mutable_next_marker());
            req->mutable_req_id()->set_log_id(next_log_id());
            res->Clear();
            readdir_batch(req_key, req, res, attr_map, done);
        }));
}

void TovraBackendClient::readdir_page(const TovraRequestKey& req_key, ReaddirPage* page,
                                      raft::Closure* done) {
    ReaddirRequest* req = new_readdir_request(req_key, page->count);
    if (page->marker != nullptr) {
        req->set_marker(page->marker);
    }
    auto* res = new ReaddirResponse;
    issue_namespace_request(
        &_stub, req_key.nsid, &NamespaceServiceStub::readdir, req, res,
        create_pb_closure([&req_key, req, res, page, done]() {
            log_readdir_reply(req_key, *req, *res);
            if (res->status().errcode() != 0) {
                set_mapped_status(res->status(), done);
            } else if (!makes_progress(*req, *res)) {
                fail_stuck_listing(req_key, *req, *res, done);
            } else {
                page->eof = res->is_eof();
                page->next_marker.swap(*res->mutable_next_marker());
                merge_entries(res, &page->attr_map, false);
            }
            delete res;
            delete req;
            done->Run();
        }));
}

}  // namespace tovrafs
