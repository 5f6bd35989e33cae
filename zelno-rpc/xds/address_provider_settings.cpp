#include "zelno-rpc/xds/address_provider_settings.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "zelno-rpc/xds/paas_runtime.h"

namespace zelno {
namespace rpc {
namespace xds {
namespace query {

const char* const S_OFFICIAL_DOMAIN = "https://mesh-address-provider.internal";
const char* const S_DEFAULT_PATH = "/v1/internal/config/control-plane/address";
const char* const S_DEFAULT_INTERVAL_S = "600";

const std::string S_DOMAIN =
    PaasRuntime::EnvOf("MESH_ISTIO_ADDR_PROVIDER_DOMAIN", S_OFFICIAL_DOMAIN);
const std::string S_PATH = PaasRuntime::EnvOf("MESH_ISTIO_ADDR_PROVIDER_PATH", S_DEFAULT_PATH);
const std::string S_TOKEN = PaasRuntime::EnvOf("MESH_ISTIO_ADDR_PROVIDER_TOKEN", "");
const int32_t S_INTERVAL_S =
    ParseIntervalSeconds(PaasRuntime::EnvOf("MESH_ISTIO_ADDR_QUERY_INTERVAL", S_DEFAULT_INTERVAL_S));

int32_t ParseIntervalSeconds(const std::string& text) {
    errno = 0;
    const long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT32_MAX) {
        return value < 0 ? INT32_MIN : INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

}  // namespace query
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
