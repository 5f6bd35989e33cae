// The call a client-side response belongs to, found by the correlation id the request carried.

#pragma once

#include "zthread/id.h"

namespace zelno {
namespace rpc {

class Controller;
class InputMessageBase;

namespace policy {
struct MostCommonMessage;
}  // namespace policy

// Locks the call of correlation id cid and returns its controller, which the caller then owns
// until it ends the try (OnVersionedRPCReturned). Null when the call cannot be locked: a call
// that ended already or moved on to another try (EINVAL, EPERM) is nothing unusual; any other
// failure is logged.
Controller* LockCallOfResponse(zthread_id_t cid);

// Ends the try of the call that the message's connection keeps as its current one (protocols
// whose replies name no call save the call's correlation id on the connection when packing):
// fill moves what it needs out of the message into the locked call (it may fail the controller),
// then the message is released and the try ends. A call that can no longer be locked drops the
// message. A message tunnelled in a native frame carries its call instead, already locked: its
// controller (FLAGS_USE_RERO) and the try's correlation id. Takes ownership of msg.
void EndCallOfConnection(InputMessageBase* msg,
                         void (*fill)(Controller* cntl, policy::MostCommonMessage* msg));

}  // namespace rpc
}  // namespace zelno
