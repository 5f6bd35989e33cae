// Settings of the control-plane address provider, read once from the environment when the
// program's static data is initialised (before main); later environment changes are not seen.
// Process-wide constants, read-only afterwards from any thread.

#pragma once

#include <stdint.h>

#include <string>

namespace zelno {
namespace rpc {
namespace xds {
namespace query {

// The platform's provider, reached over HTTPS; a deployment may name another one.
extern const char* const S_OFFICIAL_DOMAIN;
extern const char* const S_DEFAULT_PATH;
extern const char* const S_DEFAULT_INTERVAL_S;

// $MESH_ISTIO_ADDR_PROVIDER_DOMAIN, else S_OFFICIAL_DOMAIN.
extern const std::string S_DOMAIN;
// $MESH_ISTIO_ADDR_PROVIDER_PATH (also when empty), else S_DEFAULT_PATH.
extern const std::string S_PATH;
// $MESH_ISTIO_ADDR_PROVIDER_TOKEN, else empty: no token is built into the program.
extern const std::string S_TOKEN;
// ParseIntervalSeconds($MESH_ISTIO_ADDR_QUERY_INTERVAL, else "600").
extern const int32_t S_INTERVAL_S;

// A base-10 integer after optional white space and one sign, up to the first other character
// ("45s" gives 45); 0 without digits; beyond the int32 range the nearest limit, so a huge text
// never wraps into an accepted interval.
int32_t ParseIntervalSeconds(const std::string& text);

}  // namespace query
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
