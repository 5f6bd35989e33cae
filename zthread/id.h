// Versioned call ids: a zthread_id_t is a 64-bit handle to a small record that one holder at a
// time can lock, that carries one pointer of user data and one error callback, and that is
// destroyed exactly once. Records live in pool slots that are reused, so the handle carries a
// version: once the record is destroyed, every old handle of it gives EINVAL instead of touching
// the slot's next user. A record may accept a range of versions at once (one per attempt of a
// call), so a late event of an earlier attempt can still be told apart.
//
// Waits (for the lock, for the end) are zutex waits: a zthread gives its worker back, a pthread
// sleeps. Errors raised while the record is locked are queued and delivered, one at a time and in
// the order raised, when the holder unlocks. Every function may be called from any thread and
// returns 0 or an error number.

#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <iosfwd>
#include <string>

#include "zthread/mutex.h"

typedef struct {
    uint64_t value;
} zthread_id_t;

static const zthread_id_t INVALID_ZTHREAD_ID = {0};

inline bool operator==(zthread_id_t a, zthread_id_t b) { return a.value == b.value; }
inline bool operator!=(zthread_id_t a, zthread_id_t b) { return a.value != b.value; }
inline bool operator<(zthread_id_t a, zthread_id_t b) { return a.value < b.value; }

// A list of ids of outstanding calls, failed all at once by a reset. Not thread-safe: one owner
// adds and resets, or uses the *_pthreadsafe/_zthreadsafe resets with the mutex guarding its adds.
typedef struct {
    void* impl;  // the list object; null until the first add
    unsigned head;
    unsigned size;
    unsigned conflict_head;
    unsigned conflict_size;
} zthread_id_list_t;

// The most versions one life of a record may accept.
#define ZTHREAD_ID_MAX_RANGE 1024

#define ZTHREAD_ID_STRINGIFY2(x) #x
#define ZTHREAD_ID_STRINGIFY(x) ZTHREAD_ID_STRINGIFY2(x)
#define ZTHREAD_ID_LOCATION __FILE__ ":" ZTHREAD_ID_STRINGIFY(__LINE__)

extern "C" {

// Creates a record holding data with one accepted version. on_error (null: the default, which
// unlocks and destroys the record) runs for each raised error with the record locked on its
// behalf; it must end with zthread_id_unlock or zthread_id_unlock_and_destroy. *id is written only
// on success. 0 or ENOMEM.
int zthread_id_create(zthread_id_t* id, void* data,
                      int (*on_error)(zthread_id_t id, void* data, int error_code));
// With range versions (1 to 1024): id.value + i for i below range all name the record. EINVAL
// (FATAL log) for a range outside 1..1024.
int zthread_id_create_ranged(zthread_id_t* id, void* data,
                             int (*on_error)(zthread_id_t id, void* data, int error_code),
                             int range);
// The same with a callback that also gets the error text.
int zthread_id_create2(zthread_id_t* id, void* data,
                       int (*on_error)(zthread_id_t id, void* data, int error_code,
                                       const std::string& error_text));
int zthread_id_create2_ranged(zthread_id_t* id, void* data,
                              int (*on_error)(zthread_id_t id, void* data, int error_code,
                                              const std::string& error_text),
                              int range);

// Waits for and takes the lock; *data (when given) gets the record's data. location must live
// for the whole process (only its address is kept). EINVAL: stale id (also when it ended while
// waiting); EPERM: the record is about to be destroyed.
int zthread_id_lock_verbose(zthread_id_t id, void** data, const char* location);
// As zthread_id_lock_verbose; a range of 1 to 1024 also widens the accepted versions of this
// life to range (never narrows). Other ranges are logged and ignored; the lock is still taken.
int zthread_id_lock_and_reset_range_verbose(zthread_id_t id, void** data, int range,
                                            const char* location);
// EBUSY when locked. The lock location is left as it was.
int zthread_id_trylock(zthread_id_t id, void** data);
// Unlocks, or, when errors are queued, hands the lock to the oldest one's callback and returns
// what that callback returns. EPERM when not locked; EINVAL for a stale id (both logged).
int zthread_id_unlock(zthread_id_t id);
// Destroys the locked record: queued errors are dropped, lockers get EINVAL, joiners return.
int zthread_id_unlock_and_destroy(zthread_id_t id);
// Marks the locked record as about to be destroyed: new and waiting lockers get EPERM.
int zthread_id_about_to_destroy(zthread_id_t id);
// Destroys an unlocked record nobody else has seen; wakes nobody. EPERM when locked.
int zthread_id_cancel(zthread_id_t id);
// Waits until the record's life ended; 0 at once for a stale id. EINVAL only when the slot does
// not exist.
int zthread_id_join(zthread_id_t id);

// Raises an error: on an unlocked record the callback runs at once in the caller's thread (with
// the record locked) and its result is returned; on a locked one it is queued and 0 returned.
int zthread_id_error_verbose(zthread_id_t id, int error_code, const char* location);
int zthread_id_error2_verbose(zthread_id_t id, int error_code, const std::string& error_text,
                              const char* location);

int zthread_id_list_init(zthread_id_list_t* list, unsigned size, unsigned conflict_size);
void zthread_id_list_destroy(zthread_id_list_t* list);
// 0, EAGAIN (more than 100000 positions would be needed) or ENOMEM.
int zthread_id_list_add(zthread_id_list_t* list, zthread_id_t id);
void zthread_id_list_swap(zthread_id_list_t* dest, zthread_id_list_t* src);
// Raises the error on every id of the list that still lives and empties their positions; 0.
int zthread_id_list_reset(zthread_id_list_t* list, int error_code);
int zthread_id_list_reset2(zthread_id_list_t* list, int error_code, const std::string& error_text);
// The same, detaching the list under mutex first and raising the errors outside it. EINVAL for a
// null mutex.
int zthread_id_list_reset_pthreadsafe(zthread_id_list_t* list, int error_code,
                                      pthread_mutex_t* mutex);
int zthread_id_list_reset2_pthreadsafe(zthread_id_list_t* list, int error_code,
                                       const std::string& error_text, pthread_mutex_t* mutex);
int zthread_id_list_reset_zthreadsafe(zthread_id_list_t* list, int error_code,
                                      zthread_mutex_t* mutex);
int zthread_id_list_reset2_zthreadsafe(zthread_id_list_t* list, int error_code,
                                       const std::string& error_text, zthread_mutex_t* mutex);

}  // extern "C"

#define zthread_id_lock(id, data) zthread_id_lock_verbose(id, data, ZTHREAD_ID_LOCATION)
#define zthread_id_lock_and_reset_range(id, data, range) \
    zthread_id_lock_and_reset_range_verbose(id, data, range, ZTHREAD_ID_LOCATION)
#define zthread_id_error(id, error_code) \
    zthread_id_error_verbose(id, error_code, ZTHREAD_ID_LOCATION)
#define zthread_id_error2(id, error_code, error_text) \
    zthread_id_error2_verbose(id, error_code, error_text, ZTHREAD_ID_LOCATION)

namespace zthread {

// Writes the state of one record (versions, lock state, queued errors, callback, data).
void id_status(zthread_id_t id, std::ostream& os);
// Writes the statistics of the pool of records.
void id_pool_status(std::ostream& os);
// The record's lock word, 0 when the slot does not exist.
uint32_t id_value(zthread_id_t id);
// 0 when n is 0 or the list has no object; else counts[0] = its positions, and 1.
size_t get_sizes(const zthread_id_list_t* list, size_t* counts, size_t n);

}  // namespace zthread

namespace zelno {
namespace zthread {
void id_status(zthread_id_t id, std::ostream& os);
void id_pool_status(std::ostream& os);
}  // namespace zthread
}  // namespace zelno
