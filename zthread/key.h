// zthread-local keys: each zthread, and each plain pthread, keeps its own value per key, like
// pthread keys but following the zthread from worker to worker. A zthread's values live in its
// key table, made on its first set; when the zthread ends the table goes to the key-table pool of
// its start attributes (so the next zthread started with that pool finds the values built) or is
// destroyed, running the keys' destructors. A pthread's table is destroyed when it exits.
// Functions return 0 or an error number unless said otherwise.

#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zthread/types.h"

// Valid while version equals the version registered for index.
typedef struct {
    uint32_t index;    // 0 to 991
    uint32_t version;  // never 0 for a created key
} zthread_key_t;

static const zthread_key_t INVALID_ZTHREAD_KEY = {0, 0};

// A pool of key tables, owned by its user.
struct zthread_keytable_pool_t {
    pthread_mutex_t mutex;
    void* free_keytables;  // first free table, chained through the tables
    int destroyed;
};

typedef struct {
    uint64_t nfree;  // tables in the free list
} zthread_keytable_pool_stat_t;

extern "C" {

// At most 992 keys exist at once: EAGAIN beyond. dtor (may be null) gets each non-null value of
// a thread or zthread that ends, with dtor_args.
int zthread_key_create2(zthread_key_t* key, void (*dtor)(void* value, const void* dtor_args),
                        const void* dtor_args);
int zthread_key_create(zthread_key_t* key, void (*dtor)(void* value));
// Values stored under the key no longer count. EINVAL (FATAL log) for an invalid key.
int zthread_key_delete(zthread_key_t key);
// EINVAL for an invalid key, ENOMEM when a table cannot be made.
int zthread_setspecific(zthread_key_t key, void* value);
// The caller's value, or null (none, invalid key). A zthread without a table borrows one from
// its attributes' pool, if that has any.
void* zthread_getspecific(zthread_key_t key);

// One pointer per zthread or pthread, carried with the key table.
void zthread_assign_data(void* data);
void* zthread_get_assigned_data();

int zthread_keytable_pool_init(zthread_keytable_pool_t* pool);
// Destroys every free table (running destructors, with each table installed as the caller's
// while it is destroyed); tables returned later are destroyed instead of kept.
int zthread_keytable_pool_destroy(zthread_keytable_pool_t* pool);
int zthread_keytable_pool_getstat(zthread_keytable_pool_t* pool,
                                  zthread_keytable_pool_stat_t* stat);
// Fills the pool up to nfree free tables, each holding one value of key made by ctor(ctor_args).
void zthread_keytable_pool_reserve(zthread_keytable_pool_t* pool, size_t nfree, zthread_key_t key,
                                   void* (*ctor)(const void* args), const void* ctor_args);

}  // extern "C"

namespace zthread {

// Keys in existence.
int key_count();
// Key tables alive in the process, and the bytes they and their sub-tables hold.
uint64_t keytable_count();
uint64_t keytable_memory();

}  // namespace zthread
