#include "zelno-rpc/details/mesh_env.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <strings.h>

#include <mutex>
#include <vector>

namespace zelno {
namespace rpc {

namespace {

std::string TrimBlanks(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

void ApplyMeshConfigFromEnvironment() {
    const char* config = getenv("MESH_CONFIG");
    if (config == nullptr) {
        return;
    }
    std::vector<std::string> pieces;
    const std::string text(config);
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        pieces.push_back(TrimBlanks(text.substr(start, bar == std::string::npos ? bar : bar - start)));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (pieces.size() < 2) {
        return;
    }
    if (strcasecmp(pieces[0].c_str(), "sidecar") == 0) {
        unsetenv("MESH_ISTIO_ADDR");
        setenv("USE_XDS_LITE", "true", 1);
        setenv("MESH_SIDECAR_ADMIN_ADDRESS", pieces[1].c_str(), 1);
    } else if (strcasecmp(pieces[0].c_str(), "sidecarless") == 0) {
        unsetenv("USE_XDS_LITE");
        unsetenv("MESH_SIDECAR_ADMIN_ADDRESS");
        setenv("MESH_ISTIO_ADDR", pieces[1].c_str(), 1);
    }
}

namespace {

std::once_flag g_mesh_env_once;

// setenv is not safe once threads run: the variables are settled before main.
const bool g_mesh_env_initialised = (MeshEnvInit(), true);

}  // namespace

void MeshEnvInit() { std::call_once(g_mesh_env_once, ApplyMeshConfigFromEnvironment); }

bool IsLocalSidecarAddress(const std::string& address) {
    if (address.compare(0, 5, "unix:") == 0) {
        return address.size() > 5;
    }
    std::string host = address;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        return host.substr(1, close - 1) == "::1";
    }
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        host.resize(colon);
    }
    if (host == "localhost") {
        return true;
    }
    in_addr ip;
    if (inet_pton(AF_INET, host.c_str(), &ip) != 1) {
        return false;
    }
    return (ntohl(ip.s_addr) >> 24) == 127;
}

}  // namespace rpc
}  // namespace zelno
