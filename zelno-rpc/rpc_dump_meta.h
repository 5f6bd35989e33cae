// What a request dump may keep of a request's credential. Dumps are files that people and tools
// read and copy around, so the credential itself never goes into one: every producer of an
// RpcDumpMeta (the protocols' sampled dumps, the manual dump of a served request) fills
// authentication_data through this function.

#pragma once

#include <string>

#include "proto/zelno/rpc/rpc_dump.pb.h"

namespace zelno {
namespace rpc {

// The text that stands in a dump for a credential.
extern const char* const REDACTED_AUTHENTICATION_DATA;

// Sets meta->authentication_data to REDACTED_AUTHENTICATION_DATA when `credential` is not empty,
// so that a reader still sees that the request was authenticated; leaves the field absent
// otherwise.
void SetRedactedAuthenticationData(const std::string& credential, RpcDumpMeta* meta);

}  // namespace rpc
}  // namespace zelno
