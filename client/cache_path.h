// Names in the client's local cache directory.
//
// The cache root (tovrafs_client_data_cache_path) holds one directory per client process, named by
// a fresh GUID and kept in tovrafs_client_data_cache_path_internal; the client's start-up fills
// both flags before anything opens a file. Inside it every open file has a handle cache path, the
// common prefix of its slice cache files (no file of that name exists), and every slice that holds
// data locally has one slice cache file. Pure text functions, callable from any thread.

#pragma once

#include <stdint.h>

#include <string>

#include <gflags/gflags_declare.h>

DECLARE_string(tovrafs_client_data_cache_path);
DECLARE_string(tovrafs_client_data_cache_path_internal);

namespace tovrafs {

// The cache root as the client uses it: root made absolute against working_dir (a relative root
// is prefixed with working_dir and "/") and ending in "/".
std::string absolute_cache_root(const std::string& root, const std::string& working_dir);

// The client's set-up, before the cache managers start: rewrites tovrafs_client_data_cache_path
// to its absolute form (absolute_cache_root against working_dir) and sets
// tovrafs_client_data_cache_path_internal to it followed by a fresh GUID, so that no process
// ever reuses another's directory.
void set_cache_paths(const std::string& working_dir);

// tovrafs_client_data_cache_path_internal, "/", the client fd of the open that initialised the
// handle, "_" and the wall-clock time of that open in milliseconds since the epoch.
std::string handle_cache_path(int fd, int64_t now_ms);

// The handle cache path, "_", the slice's index in the file and "_", the slice's unique id.
std::string slice_cache_path(const std::string& handle_path, int slice_index, uint32_t slice_id);

}  // namespace tovrafs
