#include "zelno-rpc/retry_policy.h"

#include <errno.h>

#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"

namespace zelno {
namespace rpc {

bool RpcRetryPolicy::DoRetry(const Controller* controller) const {
    switch (controller->ErrorCode()) {
    case ENOENT:
    case EPIPE:
    case ENODATA:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EFAILEDSOCKET:
    case EOVERCROWDED:
    case EEOF:
    case ELOGOFF:
    case ELIMIT:
        return true;
    default:
        return false;
    }
}

const RetryPolicy* DefaultRetryPolicy() {
    static const RetryPolicy* const policy = new RpcRetryPolicy;
    return policy;
}

}  // namespace rpc
}  // namespace zelno
