#include "zelno-rpc/policy/ulp_authenticator.h"

#include "base/logging.h"
#include "zthread/log_every_second.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// Chosen once for this system; clients and servers built from this tree agree on it.
const char kUlpMagicNum[6] = {'\x55', '\x4c', '\x50', '\x7e', '\xa1', '\x5c'};

}  // namespace

const char* ulp_magicnum() { return kUlpMagicNum; }

size_t ulp_magicnum_len() { return sizeof(kUlpMagicNum); }

int UlpAuthenticator::GenerateCredential(std::string* auth_str) const {
    auth_str->assign(kUlpMagicNum, sizeof(kUlpMagicNum));
    auth_str->append(ULP_CREDENTIAL_SIZE - sizeof(kUlpMagicNum), '\0');
    return 0;
}

int UlpAuthenticator::VerifyCredential(const std::string& /*auth_str*/,
                                       const base::EndPoint& client_addr,
                                       AuthContext* /*out*/) const {
    ZTHREAD_LOG_EVERY_SECOND(WARNING) << "Refused a connection from " << client_addr
                              << ": the ulp credential is connection framing and proves nothing";
    return -1;
}

const Authenticator* global_ulp_authenticator() {
    // Never destroyed: channels may still use it while the process exits.
    static const UlpAuthenticator* const authenticator = new UlpAuthenticator;
    return authenticator;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
