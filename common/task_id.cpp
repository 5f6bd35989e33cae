#include "common/task_id.h"

#include <errno.h>

#include "base/logging.h"

namespace tovrafs {

TaskId new_task() {
    TaskId tid = INVALID_ZTHREAD_ID;
    const int rc = zthread_id_create(&tid, nullptr, nullptr);
    CHECK_EQ(0, rc) << "zthread_id_create(&tid, nullptr, nullptr)";
    if (rc != 0) {
        tid.value = 0;
    }
    return tid;
}

void cancel_task(TaskId id) {
    if (id.value == 0) {
        return;
    }
    if (zthread_id_lock(id, nullptr) == 0) {
        zthread_id_unlock_and_destroy(id);
    }
}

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
