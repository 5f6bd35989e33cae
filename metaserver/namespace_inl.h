// Template members of Namespace that every user may need; included at the end of namespace.h
// only. The finish closure of the request handlers is in namespace_finish_closure.h.

#pragma once

#include <type_traits>
#include <utility>

#include "base/logging.h"

namespace tovrafs {

namespace ns_detail {

// Serializes done's meta into the batch's user meta, stamps the token and writes the batch.
void submit_change(KVStorage* storage, int64_t token, KVStorageWriteBatch* batch,
                   NsChangeClosure* done);

}  // namespace ns_detail

template <typename L, typename I>
void Namespace::write_kv_storage(KVStorage* storage, uint64_t nsid, OpType op_type,
                                 int64_t token, KVStorageWriteBatch* batch, L&& l, I&& init) {
    typedef typename std::decay<L>::type LambdaType;
    NsChangeClosure* done = new NsChangeClosureWithLambda<LambdaType>(std::forward<L>(l));
    NsChangeMeta& meta = done->meta();
    meta.set_type(NS_CHANGE_TYPE_NS);
    meta.mutable_ns_meta()->set_nsid(nsid);
    meta.mutable_ns_meta()->set_op_type(op_type);
    init(done);
    ns_detail::submit_change(storage, token, batch, done);
}

}  // namespace tovrafs
