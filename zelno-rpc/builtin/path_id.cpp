#include "zelno-rpc/builtin/path_id.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

namespace zelno {
namespace rpc {

bool ParseIdOfPath(const std::string& path, uint64_t* id) {
    if (path.empty() || !isdigit(static_cast<unsigned char>(path[0]))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(path.c_str(), &end, 10);
    if (errno == ERANGE || (*end != '\0' && *end != '/')) {
        return false;
    }
    *id = value;
    return true;
}

}  // namespace rpc
}  // namespace zelno
