#include "common/utils.h"

#include <gflags/gflags.h>

#include "proto/build_version.h"

DEFINE_int32(tovrafs_max_size_for_desc_pb, 1024, "max size for describe pb content");
DEFINE_validator(tovrafs_max_size_for_desc_pb, [](const char*, int32_t value) { return value > 0; });
DEFINE_bool(tovrafs_enable_check_etag, true,
            "whether check object etag, disable for etag-unsupport storage");

namespace tovrafs {

TovraFSVersion::TovraFSVersion(const std::string& text) : _value(pack_build_version(text)) {}

}  // namespace tovrafs
