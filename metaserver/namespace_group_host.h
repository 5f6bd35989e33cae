// NamespaceGroupHost: the change capture of a metadata group's key-value store that drives the
// group's NamespaceGroup and its namespaces.
//
// Every applied batch goes by the NsChangeMeta in its user meta: a change of type
// NS_CHANGE_TYPE_NS_GROUP to the group, a change of type NS_CHANGE_TYPE_NS to the namespace of
// its nsid (whatever its status, so the builder's and the deletion's writes reach it); a batch
// without a readable meta, or of a namespace the group does not hold, only gets its closure run.
// Leadership changes go to the group, and a store replaced by a snapshot reloads the group.
//
// Created by the metadata server before its store, handed to the store as its change capture;
// does not own the group, which must outlive the store. The store calls it from the replica's
// state-machine thread, one call at a time.

#pragma once

#include <stdint.h>

#include "metaserver/kv_storage.h"

namespace tovrafs {

class NamespaceGroup;

class NamespaceGroupHost : public KVStorageChangeCapture {
public:
    explicit NamespaceGroupHost(NamespaceGroup* group) : _group(group) {}

    void on_load(KVStorage* storage) override;
    void on_change(Iterator& iter) override;
    void on_leader_start(int64_t term) override;
    void on_leader_stop() override;

private:
    NamespaceGroup* const _group;
};

}  // namespace tovrafs
