// Internal helpers of the file handle's source files (not part of the handle's contract): byte-range
// steps on the handle's queue, and log lines whose severity is chosen at run time.

#pragma once

#include <functional>

#include "base/logging.h"
#include "base/status.h"
#include "client/file_handle.h"
#include "common/segment_rw_queue.h"
#include "raft/util.h"

// A log line whose severity is chosen at run time (refusals that change nothing are logged one
// level lower than failures).
#define LOG_AT_SEVERITY(severity)                                                       \
    LOGGING_LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, (severity)).stream(), \
                        (severity) >= ::logging::GetMinLogLevel())

namespace tovrafs {

// Queues step over seg on queue, pushed with waiting allowed; done gets the step's status and runs
// in a new zthread. fh stays alive until the step is over.
void queue_step(FileHandle* fh, const scoped_refptr<SegmentRwQueue>& queue, const Segment& seg,
                SegmentRwType type, SegmentReadMinorType minor_type,
                std::function<base::Status()> step, raft::Closure* done);

// The status callers get while a critical upload error is recorded: ENOENT for ENOZOBSOBJ, EIO
// for the other codes, "critical upload error".
base::Status critical_upload_status(int64_t code);

// Whether code is one of the object-store errors after which the file's local state no longer
// matches the bucket (ENOZOBSOBJ, EREQZOBSFORBID, EREQZOBSCONFLICT, EREQZOBSBADREQ).
bool is_critical_upload_error(int64_t code);

}  // namespace tovrafs
