#include "common/objectstore/zobs_request.h"

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "common/text_helpers.h"

DECLARE_int32(zobs_request_timeout_s);
DECLARE_int32(zobs_request_flow_control_timeout_s);

namespace tovrafs {

namespace {

const char* const kOpTypeNames[] = {
    "GetObject",         "PutObject",      "ListObjects",    "HeadObject",   "HeadObjects",
    "DeleteObject",      "DeleteObjects",  "CopyObject",     "CopyObjects",  "RenameObject",
    "RenameObjects",     "InitMultipart",  "UploadPart",     "CopyPart",     "ListParts",
    "CompleteMultipart", "AbortMultipart", "GetSymlink",     "PutSymlink",   "GetSymlinks",
    "PutSymlinks",       "HeadBucket",     "GetBucketStats", "AppendObject",
};

}  // namespace

const char* zobs_op_type_name(ZOBSOpType op) {
    const int index = static_cast<int>(op);
    if (index < 0 || index >= static_cast<int>(sizeof(kOpTypeNames) / sizeof(kOpTypeNames[0]))) {
        LOG(ERROR) << "Check failed: false. unknown ZOBSOpType " << index;
        return "Unknown";
    }
    return kOpTypeNames[index];
}

std::ostream& operator<<(std::ostream& os, ZOBSOpType op) { return os << zobs_op_type_name(op); }

ZOBSRequestOptions::ZOBSRequestOptions(ZOBSOpType op) : op_type(op), request_id(uuid_gen()) {}

bool ZOBSRequestOptions::is_timeout() const {
    int64_t elapsed_us = base::cpuwide_time_us() - start_time_us;
    const int64_t flow_control_limit_s = FLAGS_zobs_request_flow_control_timeout_s;
    if (flow_control_limit_s > 0) {
        if (flow_control_time_us > flow_control_limit_s * 1000000) {
            return true;
        }
        elapsed_us -= flow_control_time_us;
    }
    return elapsed_us >= static_cast<int64_t>(FLAGS_zobs_request_timeout_s) * 1000000;
}

ZOBSController::ZOBSController(uint64_t nsid_in, TaskId id_in)
    : id(id_in), nsid(nsid_in), prepare_func([] {}) {}

void ZOBSController::prepare() {
    prepare_func();
    prepare_func = [] {};
}

}  // namespace tovrafs
