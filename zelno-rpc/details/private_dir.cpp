#include "zelno-rpc/details/private_dir.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelno {
namespace rpc {

int CreatePrivateDirectories(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    for (size_t pos = path.find('/', 1); ; pos = path.find('/', pos + 1)) {
        const std::string prefix = path.substr(0, pos);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return -1;
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    if ((st.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0) {
        return -1;
    }
    return 0;
}

}  // namespace rpc
}  // namespace zelno
