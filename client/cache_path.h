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

// tovrafs_client_data_cache_path_internal, "/", the client fd of the open that initialised the
// handle, "_" and the wall-clock time of that open in milliseconds since the epoch.
std::string handle_cache_path(int fd, int64_t now_ms);

// The handle cache path, "_", the slice's index in the file and "_", the slice's unique id.
std::string slice_cache_path(const std::string& handle_path, int slice_index, uint32_t slice_id);

}  // namespace tovrafs
