// Directories that hold what only this process's user may read or change: stored spans, profiles
// and the scripts that render them. Any thread.

#pragma once

#include <string>

namespace zelno {
namespace rpc {

// Creates `path` and its missing parents with mode 0700. The last component must end up a real
// directory (not a link) owned by this user; its mode is tightened to 0700 when it was wider.
// Parents that already exist are left as they are. 0, or -1 with errno (ENOTDIR when the last
// component is not a directory, EPERM when another user owns it).
int CreatePrivateDirectories(const std::string& path);

}  // namespace rpc
}  // namespace zelno
