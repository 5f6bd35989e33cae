// Request keys for the client's tests, made as the facade makes them.

#pragma once

#include <stdint.h>

#include <string>

#include "client/request_key.h"

namespace tovrafs {

// The key of apath ("/ns/a/b"): rpath is what follows the namespace component ("/a/b", or "/" for
// the namespace root "/ns").
inline TovraRequestKey make_request_key(const std::string& apath, uint64_t nsid, uint64_t log_id) {
    TovraRequestKey key;
    key.apath = apath;
    const size_t slash = apath.find('/', 1);
    key.rpath = slash == std::string::npos ? "/" : apath.substr(slash);
    key.nsid = nsid;
    key.log_id = log_id;
    return key;
}

}  // namespace tovrafs
