#include "client/backend_client.h"

namespace tovrafs {

BackendClient* g_backend_client = nullptr;

std::ostream& operator<<(std::ostream& os, const ReaddirPage& page) {
    return os << "ReaddirPage{marker: " << (page.marker == nullptr ? "null" : page.marker)
              << ", count: " << page.count << ", real_count: " << page.attr_map.size()
              << ", eof: " << (page.eof ? 1 : 0) << "}";
}

}  // namespace tovrafs
