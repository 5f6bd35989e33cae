// TaskId: the versioned zthread id by which an asynchronous operation names the caller's task, so
// that work done on the caller's behalf can notice that the caller has gone away.
//
// A caller that can be cancelled creates a zthread id (zthread_id_create) and passes it along;
// destroying the id (zthread_id_unlock_and_destroy) cancels every operation that carries it.
// 0 names no task: such an operation cannot be cancelled.

#pragma once

#include "zthread/id.h"

namespace tovrafs {

typedef zthread_id_t TaskId;

// Creates a task id with no data and no error handler. Failing to create one is a FATAL check
// line; the id is then 0 (a task that cannot be cancelled).
TaskId new_task();

// Cancels the task: locks the id, then unlocks and destroys it, so every operation carrying it
// sees it gone. An id already destroyed (or 0) is left alone. May wait for a holder of the lock.
void cancel_task(TaskId id);

// True when the task named by id is gone (its id can no longer be locked); false for id 0 and
// while the id exists, whether or not someone holds it. Never blocks. Thread-safe.
bool is_task_canceled(TaskId id);

}  // namespace tovrafs
