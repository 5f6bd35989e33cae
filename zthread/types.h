// The plain types of the user-space thread library: task ids, start attributes, stack types,
// attribute flags and schedule events. C-compatible so that the plain-function interface
// (zthread/zthread.h) can be declared with C linkage.

#pragma once

#include <stdint.h>

// ESTOP: what an operation on a stopping structure gives (a stopped zthread's sleep, a timer added
// after the timer thread stopped). It shares one integer space with the system's errno values;
// berror(ESTOP) gives "The structure is stopping".
#ifndef ESTOP
#define ESTOP -20
#endif

// A zthread's id. Bits 0-31 name the task record's pool slot, bits 32-63 the version the record
// had when the task started; a started task's id is never 0.
typedef uint64_t zthread_t;

#define ZTHREAD_ATOMIC_INIT 0
#define INVALID_ZTHREAD 0

// Bounds of the number of worker pthreads.
#define ZTHREAD_MIN_CONCURRENCY 4
#define ZTHREAD_MAX_CONCURRENCY 1024
#define ZTHREAD_EPOLL_THREAD_NUM 1

typedef unsigned zthread_stacktype_t;
// The type of each worker's main task; never a started task's.
#define ZTHREAD_STACKTYPE_UNKNOWN 0u
// Runs on the worker's own stack. Types without a stack class (above 4) and tasks whose stack
// cannot be had are turned into this type.
#define ZTHREAD_STACKTYPE_PTHREAD 1u
#define ZTHREAD_STACKTYPE_SMALL 2u
#define ZTHREAD_STACKTYPE_NORMAL 3u
#define ZTHREAD_STACKTYPE_LARGE 4u

typedef unsigned zthread_attrflags_t;
// Log "Started zthread <id>" and "Finished zthread <id>, cputime=<ms>ms" at INFO.
#define ZTHREAD_LOG_START_AND_FINISH 8u
// Log "Switch zthread: <from> -> <to>" at INFO on every switch from or to the task.
#define ZTHREAD_LOG_CONTEXT_SWITCH 16u
// Queue the task without waking a worker; the starter flushes later.
#define ZTHREAD_NOSIGNAL 32u
// The task takes its creator's trace span and parent tag.
#define ZTHREAD_INHERIT_SPAN 64u
// For callers; the scheduler attaches no behaviour to it.
#define ZTHREAD_NEVER_QUIT 128u

typedef int zthread_schedule_event_t;
#define ZTHREAD_SCHEDULE_EVENT_START 0
#define ZTHREAD_SCHEDULE_EVENT_SWAP_IN 1
#define ZTHREAD_SCHEDULE_EVENT_SWAP_OUT 2
#define ZTHREAD_SCHEDULE_EVENT_END 3

// A pool of key tables (zthread-local storage); declared here so that attributes can name it.
struct zthread_keytable_pool_t;

typedef struct zthread_attr_t {
    zthread_stacktype_t stack_type;
    zthread_attrflags_t flags;
    struct zthread_keytable_pool_t* keytable_pool;  // where the task's key table goes at its end
} zthread_attr_t;

// zthread_attr_t followed by a handler that hears the task's schedule events. Operations that
// take it also take the size the caller passes and copy only that many bytes, so a plain
// zthread_attr_t may be passed with its own size.
typedef struct zthread_attr_ex_t {
    zthread_stacktype_t stack_type;
    zthread_attrflags_t flags;
    struct zthread_keytable_pool_t* keytable_pool;
    void (*schedule_event_handler)(void* arg, zthread_schedule_event_t event);
    void* schedule_event_handler_arg;
} zthread_attr_ex_t;

#ifdef __cplusplus
static const zthread_attr_t ZTHREAD_ATTR_PTHREAD = {ZTHREAD_STACKTYPE_PTHREAD, 0, nullptr};
static const zthread_attr_t ZTHREAD_ATTR_SMALL = {ZTHREAD_STACKTYPE_SMALL, 0, nullptr};
static const zthread_attr_t ZTHREAD_ATTR_NORMAL = {ZTHREAD_STACKTYPE_NORMAL, 0, nullptr};
static const zthread_attr_t ZTHREAD_ATTR_LARGE = {ZTHREAD_STACKTYPE_LARGE, 0, nullptr};
static const zthread_attr_t ZTHREAD_ATTR_DEBUG = {
    ZTHREAD_STACKTYPE_NORMAL, ZTHREAD_LOG_START_AND_FINISH | ZTHREAD_LOG_CONTEXT_SWITCH, nullptr};
static const zthread_attr_t ZTHREAD_ATTR_NORMAL_INHERIT_SPAN = {ZTHREAD_STACKTYPE_NORMAL,
                                                                ZTHREAD_INHERIT_SPAN, nullptr};
// The default of every start.
static const zthread_attr_ex_t ZTHREAD_ATTR_EX_NORMAL = {ZTHREAD_STACKTYPE_NORMAL, 0, nullptr,
                                                         nullptr, nullptr};
// The attributes of each worker's main task.
static const zthread_attr_ex_t ZTHREAD_ATTR_EX_TASKGROUP = {ZTHREAD_STACKTYPE_UNKNOWN, 0, nullptr,
                                                            nullptr, nullptr};
#endif
