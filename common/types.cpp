#include "common/types.h"

#include "base/strings/string_appendf.h"

namespace tovrafs {

const std::string META_SYNC_POLICY_INTERVAL_RANGE_STR = base::string_printf(
    "[%jus, %jus(%jud)]", static_cast<uintmax_t>(META_SYNC_POLICY_MIN_INTERVAL_S),
    static_cast<uintmax_t>(META_SYNC_POLICY_MAX_INTERVAL_S),
    static_cast<uintmax_t>(META_SYNC_POLICY_MAX_INTERVAL_S / 86400));

std::atomic<uint64_t> g_tovrafs_client_version(0);
// Nothing may run until the namespace lookup sets the real mode.
std::atomic<int> g_tovrafs_client_auth_mode(3);

}  // namespace tovrafs
