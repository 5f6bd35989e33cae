#include "common/request_id.h"

#include <string.h>

#include "base/third_party/murmurhash3/murmurhash3.h"

namespace tovrafs {

bool operator<(const RequestId& lhs, const RequestId& rhs) {
    if (lhs.log_id() != rhs.log_id()) {
        return lhs.log_id() < rhs.log_id();
    }
    if (lhs.node().port() != rhs.node().port()) {
        return lhs.node().port() < rhs.node().port();
    }
    return lhs.node().ip() < rhs.node().ip();
}

uint32_t hash_request_id(const RequestId& request) {
    char key[16];
    const uint32_t ip = request.node().ip();
    const int32_t port = request.node().port();
    const uint64_t log_id = request.log_id();
    memcpy(key, &ip, 4);
    memcpy(key + 4, &port, 4);
    memcpy(key + 8, &log_id, 8);
    uint32_t hash = 0;
    base::MurmurHash3_x86_32(key, sizeof(key), 0, &hash);
    return hash;
}

}  // namespace tovrafs
