#include "common/objectstore/object_client.h"

#include <errno.h>

namespace tovrafs {

base::Status ObjectClient::get_bucket_stats(uint64_t nsid, ZOBSBucketStats* bucket_stats) const {
    return base::Status(EOPNOTSUPP, "not support");
}

}  // namespace tovrafs
