#include "zelno-rpc/details/response_call.h"

#include <errno.h>

#include "base/errno.h"
#include "base/logging.h"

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

}  // namespace rpc
}  // namespace zelno
