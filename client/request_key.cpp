#include "client/request_key.h"

namespace tovrafs {

std::atomic<uint64_t> g_next_log_id{0};

std::ostream& operator<<(std::ostream& os, const TovraRequestKey& key) {
    return os << "TovraRequestKey{nsid: " << key.nsid << ", apath: " << key.apath
              << ", log_id: " << key.log_id << "}";
}

std::string parent_apath(const std::string& apath) {
    const size_t slash = apath.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return apath.substr(0, slash);
}

}  // namespace tovrafs
