// The end that every persisted namespace job (a delete, a rename) shares: the write of its
// finishing change and the record of its answer in the reply cache.

#pragma once

#include <stdint.h>

#include "base/status.h"
#include "metaserver/namespace.h"

namespace tovrafs {

// Writes batch as the job's finishing change of op_type under token. The change carries the job
// as its context (so that the applier on this replica finds it), the job's id and, when complete,
// req_id. finish_done runs once with the write's status; the batch is freed after it, whatever
// the outcome.
void write_job_finish(NamespaceJob* job, const RequestId& req_id, KVStorage* storage,
                      uint64_t nsid, Namespace::OpType op_type, int64_t token,
                      KVStorageWriteBatch* batch, raft::Closure* finish_done);

// Records the answer to a job's request in ns's reply cache: {0, "OK"} when status is OK, no
// result otherwise. Nothing when the cache is off, the request names no caller (ip 0) or ns is
// stopping. user_request as for ReplyCache::end_request.
void record_job_answer(Namespace* ns, const RequestId& req_id, bool user_request,
                       const base::Status& status);

}  // namespace tovrafs
