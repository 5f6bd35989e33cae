#include "client/cache_path.h"

#include <gflags/gflags.h>

DEFINE_string(tovrafs_client_data_cache_path, "tovrafs_client_cache", "client file cache path");
DEFINE_string(tovrafs_client_data_cache_path_internal, "tovrafs_client_cache(internal)",
              "do not modify");

namespace tovrafs {

std::string handle_cache_path(int fd, int64_t now_ms) {
    return FLAGS_tovrafs_client_data_cache_path_internal + "/" + std::to_string(fd) + "_" +
           std::to_string(now_ms);
}

std::string slice_cache_path(const std::string& handle_path, int slice_index, uint32_t slice_id) {
    return handle_path + "_" + std::to_string(slice_index) + "_" + std::to_string(slice_id);
}

}  // namespace tovrafs
