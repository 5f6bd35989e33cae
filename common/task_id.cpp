#include "common/task_id.h"

#include <errno.h>

namespace tovrafs {

bool is_task_canceled(TaskId id) {
    if (id.value == 0) {
        return false;
    }
    const int rc = zthread_id_trylock(id, nullptr);
    if (rc == 0) {
        zthread_id_unlock(id);
        return false;
    }
    return rc != EBUSY;
}

}  // namespace tovrafs
