#include "client/cache_path.h"

#include <gflags/gflags.h>

#include "common/text_helpers.h"

DEFINE_string(tovrafs_client_data_cache_path, "tovrafs_client_cache", "client file cache path");
DEFINE_string(tovrafs_client_data_cache_path_internal, "tovrafs_client_cache(internal)",
              "do not modify");

namespace tovrafs {

std::string absolute_cache_root(const std::string& root, const std::string& working_dir) {
    std::string result = root;
    if (result.empty() || result[0] != '/') {
        result = working_dir + "/" + result;
    }
    if (result.back() != '/') {
        result += '/';
    }
    return result;
}

void set_cache_paths(const std::string& working_dir) {
    const std::string root = absolute_cache_root(FLAGS_tovrafs_client_data_cache_path, working_dir);
    FLAGS_tovrafs_client_data_cache_path = root;
    FLAGS_tovrafs_client_data_cache_path_internal = root + uuid_gen();
}

std::string handle_cache_path(int fd, int64_t now_ms) {
    return FLAGS_tovrafs_client_data_cache_path_internal + "/" + std::to_string(fd) + "_" +
           std::to_string(now_ms);
}

std::string slice_cache_path(const std::string& handle_path, int slice_index, uint32_t slice_id) {
    return handle_path + "_" + std::to_string(slice_index) + "_" + std::to_string(slice_id);
}

}  // namespace tovrafs
