// The credential of the ulp protocol: 8 bytes (the 6-byte ulp mark and a 16-bit zero) that a
// client writes in front of the first request of each connection, and that a server recognises
// by the mark and drops before cutting ulp heads.
//
// The credential is framing, not proof of anything: every client sends the same bytes. So the
// ulp authenticator makes it but never accepts it: a server that named it as its authenticator
// would otherwise admit every peer. The ulp server side does not verify the credential at all.

#pragma once

#include <stddef.h>

#include <string>

#include "zelno-rpc/authenticator.h"

namespace zelno {
namespace rpc {
namespace policy {

// The 6-byte mark that opens the credential, the same on clients and servers (not terminated).
const char* ulp_magicnum();
size_t ulp_magicnum_len();

// Bytes of the whole credential: the mark and a 16-bit zero.
const size_t ULP_CREDENTIAL_SIZE = 8;

// Stateless; one object serves every channel and thread.
class UlpAuthenticator : public Authenticator {
public:
    // *auth_str := the 8-byte credential; 0.
    int GenerateCredential(std::string* auth_str) const override;
    // Refuses every input (-1, logged at most once a second): the credential proves nothing.
    int VerifyCredential(const std::string& auth_str, const base::EndPoint& client_addr,
                         AuthContext* out) const override;
};

// The process-wide UlpAuthenticator, made on first use and never destroyed. A ulp channel whose
// options name no authenticator uses it, so that each new connection carries the credential.
const Authenticator* global_ulp_authenticator();

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
