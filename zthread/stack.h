// Task stacks: guarded stack memory in three sizes, pooled per size with a small per-thread cache,
// each wrapped with the machine context of the code that last ran on it.
//
// A stack is used by one task at a time; it moves between threads only through its pool or from
// an ending task to the next task on the same worker. Pooled stacks are never unmapped while the
// process runs, so after warm-up getting and returning one is a pointer move.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <gflags/gflags_declare.h>

#include "zthread/context.h"

DECLARE_int32(stack_size_small);
DECLARE_int32(stack_size_normal);
DECLARE_int32(stack_size_large);
DECLARE_int32(guard_page_size);
DECLARE_int32(tc_stack_small);
DECLARE_int32(tc_stack_normal);

namespace zthread {

// The values match the task stack types of zthread/types.h.
enum StackType {
    STACK_TYPE_MAIN = 0,  // a worker's own stack: no memory of its own
    STACK_TYPE_PTHREAD = 1,
    STACK_TYPE_SMALL = 2,
    STACK_TYPE_NORMAL = 3,
    STACK_TYPE_LARGE = 4,
};

struct StackStorage {
    int stacksize;  // usable bytes
    int guardsize;  // bytes of the inaccessible area below them; 0 for a malloc'ed stack
    void* bottom;   // one past the highest usable byte: stacks grow down from here
    unsigned valgrind_stack_id;

    void zeroize() {
        stacksize = 0;
        guardsize = 0;
        bottom = nullptr;
        valgrind_stack_id = 0;
    }
};

struct ContextualStack {
    // Where the code suspended on this stack resumes; null for a main-stack container.
    zthread_fcontext_t context;
    StackType stacktype;
    StackStorage storage;
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's name for the code running on this stack.
    void* tsan_fiber;
#endif
};

// Allocates at least two pages (rounded up to whole pages) of stack with, when guardsize is
// positive, at least one page of no-access guard below it (malloc without guard otherwise).
// 0, or -1 after an ERROR log; *storage is untouched on failure.
int allocate_stack_storage(StackStorage* storage, int stacksize, int guardsize);

// Releases what allocate_stack_storage allocated; nothing for a storage never allocated.
void deallocate_stack_storage(StackStorage* storage);

// A stack for a task of the given type, or null. STACK_TYPE_MAIN: a new empty container (no
// context, no storage) for the calling thread's own stack. SMALL, NORMAL, LARGE: a stack from that
// size's pool whose context either resumes where its last task left it or, when never used,
// starts entry(0). Any other type, or no memory: null.
ContextualStack* get_stack(StackType type, void (*entry)(intptr_t));

// Gives a stack back: a main container is deleted, a pooled stack goes back to its pool (the
// calling thread's cache first), null and other types are ignored.
void return_stack(ContextualStack* stack);

// Number of stack storages allocated and not released (the metric "zthread_stack_count").
int64_t get_stack_count();

// Saves the running code's context into from and resumes the code of to, telling the address
// and thread sanitizers about the change of stacks. Returns when some later switch resumes from.
void jump_stack(ContextualStack* from, ContextualStack* to);

// To be called first by an entry started on a fresh stack, for the sanitizers' sake.
void stack_entered_first_time();

// For tests: the stacks of a type in the calling thread's cache, and in the pool's free list.
size_t thread_cached_stack_count(StackType type);
size_t free_list_stack_count(StackType type);

}  // namespace zthread
