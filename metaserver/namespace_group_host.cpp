#include "metaserver/namespace_group_host.h"

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_group.h"
#include "proto/namespace.pb.h"
#include "raft/util.h"

namespace tovrafs {

void NamespaceGroupHost::on_load(KVStorage* storage) {
    const int rc = _group->on_load(storage);
    if (rc != 0) {
        LOG(ERROR) << "namespace group reloaded from a snapshot with error " << rc;
    }
}

void NamespaceGroupHost::on_change(Iterator& iter) {
    for (; iter.valid(); iter.next()) {
        KVStorageChangeBatch& changes = iter.changes();
        raft::Closure* done = iter.done();
        NsChangeMeta meta;
        if (changes.user_meta().empty() ||
            !parse_message_from_iobuf(&meta, changes.user_meta(), nullptr)) {
            if (done != nullptr) {
                done->Run();
            }
            continue;
        }
        // Every writer of a batch with an NsChangeMeta hands an NsChangeClosure with it.
        NsChangeClosure* change_done = static_cast<NsChangeClosure*>(done);
        if (meta.type() == NS_CHANGE_TYPE_NS_GROUP) {
            _group->on_change(meta.ns_group_meta(), changes, change_done);
            continue;
        }
        scoped_refptr<Namespace> ns;
        if (meta.type() == NS_CHANGE_TYPE_NS && meta.has_ns_meta()) {
            ns = _group->get_namespace_and_status(meta.ns_meta().nsid(), nullptr, nullptr);
        }
        if (ns != nullptr) {
            ns->on_change(meta.ns_meta(), changes, change_done);
        } else if (done != nullptr) {
            raft::run_closure_in_zthread(done);
        }
    }
}

void NamespaceGroupHost::on_leader_start(int64_t term) { _group->on_leader_start(term); }

void NamespaceGroupHost::on_leader_stop() { _group->on_leader_stop(); }

}  // namespace tovrafs
