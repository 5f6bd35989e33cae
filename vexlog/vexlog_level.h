// vexlog's levels: numbers 0..63, five preset system levels (1 FATAL, 2 WARNING, 4 NOTICE, 8 TRACE,
// 16 DEBUG) and up to 32 self-defined levels that take the ids 32..63 in order of registration.
// A level mask is a 64-bit value with bit n standing for level n.

#pragma once

#include <pthread.h>
#include <stdint.h>

#define VEXLOG_FATAL 1
#define VEXLOG_WARNING 2
#define VEXLOG_NOTICE 4
#define VEXLOG_TRACE 8
#define VEXLOG_DEBUG 16
#define VEXLOG_LEVEL_NUM 64
#define VEXLOG_SELF_LEVEL_BASE 32
#define VEXLOG_LEVEL_NAME_SIZE 1024
// Bits 1, 2, 4, 8 and 16: every system level.
#define VEXLOG_SYSTEM_LEVEL_MASK 0x10116ULL

namespace vexspace {

// The name of level id mod 64; "" for an id without a name. Callable from any thread.
const char* getLogName(unsigned int id);

// The smallest id below the next free self-defined id whose name is name; 0 when none.
int getLogId(const char* name);

// The id of name when any level has it (system levels included), else the next free id 32..63
// with name (cut to 1023 characters) registered under it; 0 when all 64 ids are taken.
int createSelfLog(const char* name);

// The mask of every system level l <= sysevents: 16 gives bits 1,2,4,8,16; 0 gives no bit.
uint64_t vexlog_get_lower_syslevel(int sysevents);

// The level lock: guards the level table's registrations and, in the C interface, the library's
// initialised state.
pthread_mutex_t* vexlog_level_lock();

// Splits names at blanks and commas into at most 32 names of at most 1023 characters each and
// calls fn(name, arg) for each. The number of names.
int vexlog_split_level_names(const char* names, void (*fn)(const char* name, void* arg), void* arg);

}  // namespace vexspace
