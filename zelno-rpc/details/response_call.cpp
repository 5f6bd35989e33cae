#include "zelno-rpc/details/response_call.h"

#include <errno.h>

#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

Controller* LockCallOfResponse(zthread_id_t cid) {
    void* data = nullptr;
    const int rc = zthread_id_lock(cid, &data);
    if (rc != 0) {
        LOG_IF(ERROR, rc != EINVAL && rc != EPERM)
            << "Fail to lock correlation_id=" << cid.value << ": " << berror(rc);
        return nullptr;
    }
    return static_cast<Controller*>(data);
}

void EndCallOfConnection(InputMessageBase* msg_base,
                         void (*fill)(Controller* cntl, policy::MostCommonMessage* msg)) {
    policy::MostCommonMessage* message = static_cast<policy::MostCommonMessage*>(msg_base);
    zthread_id_t cid;
    Controller* cntl = nullptr;
    if (message->_controller != nullptr && message->_controller->is_use_rero()) {
        // Locked by the native layer that carried the message; the controller is the caller's,
        // so destroying the message must not delete it.
        cid.value = message->_correlation_id;
        cntl = message->_controller.release();
    } else {
        cid.value = message->socket()->correlation_id();
        cntl = LockCallOfResponse(cid);
        if (cntl == nullptr) {
            message->Destroy();
            return;
        }
    }
    const int saved_error = cntl->ErrorCode();
    fill(cntl, message);
    message->Destroy();
    ControllerPrivateAccessor(cntl).OnVersionedRPCReturned({cid, true}, false, saved_error, true);
}

}  // namespace rpc
}  // namespace zelno
