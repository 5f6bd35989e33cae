#include "client/backend_client.h"

#include <errno.h>

#include <gflags/gflags.h>

DEFINE_int32(tovrafs_data_transfer_port, 50010, "data transfer port mock for hdfs");

namespace tovrafs {

BackendClient* g_backend_client = nullptr;

base::Status BackendClient::statfs(int64_t /*ns_id*/, BackendFilesystemStats& /*fs_stats*/) {
    return base::Status(EOPNOTSUPP, "not support");
}

std::ostream& operator<<(std::ostream& os, const ReaddirPage& page) {
    return os << "ReaddirPage{marker: " << (page.marker == nullptr ? "null" : page.marker)
              << ", count: " << page.count << ", real_count: " << page.attr_map.size()
              << ", eof: " << (page.eof ? 1 : 0) << "}";
}

}  // namespace tovrafs
