// The call a client-side response belongs to, found by the correlation id the request carried.

#pragma once

#include "zthread/id.h"

namespace zelno {
namespace rpc {

class Controller;

// Locks the call of correlation id cid and returns its controller, which the caller then owns
// until it ends the try (OnVersionedRPCReturned). Null when the call cannot be locked: a call
// that ended already or moved on to another try (EINVAL, EPERM) is nothing unusual; any other
// failure is logged.
Controller* LockCallOfResponse(zthread_id_t cid);

}  // namespace rpc
}  // namespace zelno
