#include "zelno-rpc/rpc_dump_meta.h"

namespace zelno {
namespace rpc {

const char* const REDACTED_AUTHENTICATION_DATA = "<redacted>";

void SetRedactedAuthenticationData(const std::string& credential, RpcDumpMeta* meta) {
    if (credential.empty()) {
        meta->clear_authentication_data();
        return;
    }
    meta->set_authentication_data(REDACTED_AUTHENTICATION_DATA);
}

}  // namespace rpc
}  // namespace zelno
