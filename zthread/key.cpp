#include "zthread/key.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "base/logging.h"
#include "base/thread_local.h"
#include "zthread/task_group.h"
#include "zthread/task_meta.h"
#include "zvar/passive_status.h"

namespace zthread {

namespace {

const uint32_t KEY_2NDLEVEL_SIZE = 32;
const uint32_t KEY_1STLEVEL_SIZE = 31;
const uint32_t KEYS_MAX = KEY_2NDLEVEL_SIZE * KEY_1STLEVEL_SIZE;
const int KEY_DESTRUCTOR_ITERATIONS = 4;

struct KeyInfo {
    uint32_t version;
    void (*dtor)(void*, const void*);
    const void* dtor_args;
};

KeyInfo s_key_info[KEYS_MAX] = {};
pthread_mutex_t s_key_mutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t nkey = 0;
uint32_t nfreekey = 0;
uint32_t s_free_keys[KEYS_MAX];

std::atomic<uint64_t> nkeytable{0};
std::atomic<uint64_t> nsubkeytable{0};

thread_local bool tls_ever_created_keytable = false;

__attribute__((noinline)) LocalStorage* current_bls() {
    asm volatile("" ::: "memory");
    return &tls_bls;
}

bool is_key_valid(zthread_key_t key) {
    return key.index < KEYS_MAX &&
           __atomic_load_n(&s_key_info[key.index].version, __ATOMIC_RELAXED) == key.version;
}

class alignas(64) SubKeyTable {
public:
    SubKeyTable() { memset(_data, 0, sizeof(_data)); }

    // Clears every value, calling its key's destructor when the version still matches.
    void clear(uint32_t offset) {
        for (uint32_t i = 0; i < KEY_2NDLEVEL_SIZE; ++i) {
            void* const p = _data[i].ptr;
            if (p == nullptr) {
                continue;
            }
            // Cleared first: the destructor may store a new value under the same key.
            _data[i].ptr = nullptr;
            const KeyInfo& info = s_key_info[offset + i];
            if (info.dtor != nullptr && info.version == _data[i].version) {
                info.dtor(p, info.dtor_args);
            }
        }
    }

    bool cleared() const {
        for (uint32_t i = 0; i < KEY_2NDLEVEL_SIZE; ++i) {
            if (_data[i].ptr != nullptr) {
                return false;
            }
        }
        return true;
    }

    void* get_data(uint32_t index, uint32_t version) const {
        return _data[index].version == version ? _data[index].ptr : nullptr;
    }
    void set_data(uint32_t index, uint32_t version, void* value) {
        _data[index].version = version;
        _data[index].ptr = value;
    }

private:
    struct Data {
        uint32_t version;
        void* ptr;
    };
    Data _data[KEY_2NDLEVEL_SIZE];
};

}  // namespace

class alignas(64) KeyTable {
public:
    KeyTable() : next(nullptr) {
        memset(_subs, 0, sizeof(_subs));
        nkeytable.fetch_add(1, std::memory_order_relaxed);
    }

    ~KeyTable() {
        nkeytable.fetch_sub(1, std::memory_order_relaxed);
        for (int ntry = 0; ntry < KEY_DESTRUCTOR_ITERATIONS; ++ntry) {
            for (uint32_t i = 0; i < KEY_1STLEVEL_SIZE; ++i) {
                if (_subs[i] != nullptr) {
                    _subs[i]->clear(i * KEY_2NDLEVEL_SIZE);
                }
            }
            bool all_cleared = true;
            for (uint32_t i = 0; i < KEY_1STLEVEL_SIZE; ++i) {
                if (_subs[i] != nullptr && !_subs[i]->cleared()) {
                    all_cleared = false;
                    break;
                }
            }
            if (all_cleared) {
                for (uint32_t i = 0; i < KEY_1STLEVEL_SIZE; ++i) {
                    if (_subs[i] != nullptr) {
                        delete _subs[i];
                        _subs[i] = nullptr;
                        nsubkeytable.fetch_sub(1, std::memory_order_relaxed);
                    }
                }
                return;
            }
        }
        LOG(ERROR) << "Fail to destroy all objects in KeyTable[" << this << "]";
    }

    void* get_data(zthread_key_t key) const {
        const uint32_t subidx = key.index / KEY_2NDLEVEL_SIZE;
        if (subidx < KEY_1STLEVEL_SIZE) {
            const SubKeyTable* sub = _subs[subidx];
            if (sub != nullptr) {
                return sub->get_data(key.index - subidx * KEY_2NDLEVEL_SIZE, key.version);
            }
        }
        return nullptr;
    }

    int set_data(zthread_key_t key, void* value) {
        if (!is_key_valid(key)) {
            CHECK(false) << "zthread_setspecific is called on invalid " << "zthread_key_t{index="
                         << key.index << " version=" << key.version << "}";
            return EINVAL;
        }
        const uint32_t subidx = key.index / KEY_2NDLEVEL_SIZE;
        SubKeyTable* sub = _subs[subidx];
        if (sub == nullptr) {
            sub = new (std::nothrow) SubKeyTable;
            if (sub == nullptr) {
                return ENOMEM;
            }
            _subs[subidx] = sub;
            nsubkeytable.fetch_add(1, std::memory_order_relaxed);
        }
        sub->set_data(key.index - subidx * KEY_2NDLEVEL_SIZE, key.version, value);
        return 0;
    }

    KeyTable* next;

private:
    SubKeyTable* _subs[KEY_1STLEVEL_SIZE];
};

namespace {

// Installs table as the caller's: in tls_bls and, in a zthread, in its record.
void install_keytable(KeyTable* table) {
    current_bls()->keytable = table;
    TaskGroup* const g = current_task_group();
    if (g != nullptr) {
        g->current_task()->local_storage.keytable = table;
    }
}

void return_keytable(zthread_keytable_pool_t* pool, void* keytable) {
    KeyTable* const table = static_cast<KeyTable*>(keytable);
    if (table == nullptr) {
        return;
    }
    if (pool != nullptr) {
        pthread_mutex_lock(&pool->mutex);
        if (!pool->destroyed) {
            table->next = static_cast<KeyTable*>(pool->free_keytables);
            pool->free_keytables = table;
            pthread_mutex_unlock(&pool->mutex);
            return;
        }
        pthread_mutex_unlock(&pool->mutex);
    }
    delete table;
}

void cleanup_pthread(void*) {
    KeyTable* const table = static_cast<KeyTable*>(current_bls()->keytable);
    if (table != nullptr) {
        delete table;
        // The destructors may have made a new table; it is not worth another pass.
        current_bls()->keytable = nullptr;
    }
}

void arg_as_dtor(void* value, const void* arg) {
    reinterpret_cast<void (*)(void*)>(const_cast<void*>(arg))(value);
}

const bool s_return_keytable_installed = (g_return_keytable = return_keytable, true);

}  // namespace

namespace {

int key_count_of(void*) { return key_count(); }
uint64_t keytable_count_of(void*) { return keytable_count(); }
uint64_t keytable_memory_of(void*) { return keytable_memory(); }

zvar::PassiveStatus<int>* const s_key_count_var =
    new zvar::PassiveStatus<int>("zthread_key_count", key_count_of, nullptr);
zvar::PassiveStatus<uint64_t>* const s_keytable_count_var =
    new zvar::PassiveStatus<uint64_t>("zthread_keytable_count", keytable_count_of, nullptr);
zvar::PassiveStatus<uint64_t>* const s_keytable_memory_var =
    new zvar::PassiveStatus<uint64_t>("zthread_keytable_memory", keytable_memory_of, nullptr);

}  // namespace

uint64_t keytable_count() { return nkeytable.load(std::memory_order_relaxed); }

uint64_t keytable_memory() {
    return nkeytable.load(std::memory_order_relaxed) * sizeof(KeyTable) +
           nsubkeytable.load(std::memory_order_relaxed) * sizeof(SubKeyTable);
}

int key_count() {
    pthread_mutex_lock(&s_key_mutex);
    const int count = static_cast<int>(nkey - nfreekey);
    pthread_mutex_unlock(&s_key_mutex);
    return count;
}

}  // namespace zthread

using zthread::KeyTable;

extern "C" {

int zthread_key_create2(zthread_key_t* key, void (*dtor)(void*, const void*),
                        const void* dtor_args) {
    uint32_t index = 0;
    pthread_mutex_lock(&zthread::s_key_mutex);
    if (zthread::nfreekey > 0) {
        index = zthread::s_free_keys[--zthread::nfreekey];
    } else if (zthread::nkey < zthread::KEYS_MAX) {
        index = zthread::nkey++;
    } else {
        pthread_mutex_unlock(&zthread::s_key_mutex);
        return EAGAIN;
    }
    pthread_mutex_unlock(&zthread::s_key_mutex);
    zthread::KeyInfo& info = zthread::s_key_info[index];
    info.dtor = dtor;
    info.dtor_args = dtor_args;
    if (info.version == 0) {
        __atomic_store_n(&info.version, 1u, __ATOMIC_RELEASE);
    }
    key->index = index;
    key->version = info.version;
    return 0;
}

int zthread_key_create(zthread_key_t* key, void (*dtor)(void*)) {
    if (dtor == nullptr) {
        return zthread_key_create2(key, nullptr, nullptr);
    }
    return zthread_key_create2(key, zthread::arg_as_dtor, reinterpret_cast<const void*>(dtor));
}

int zthread_key_delete(zthread_key_t key) {
    if (zthread::is_key_valid(key)) {
        pthread_mutex_lock(&zthread::s_key_mutex);
        zthread::KeyInfo& info = zthread::s_key_info[key.index];
        if (info.version == key.version) {
            info.dtor = nullptr;
            info.dtor_args = nullptr;
            const uint32_t next_version = key.version + 1;
            __atomic_store_n(&info.version, next_version != 0 ? next_version : 1u,
                             __ATOMIC_RELEASE);
            zthread::s_free_keys[zthread::nfreekey++] = key.index;
            pthread_mutex_unlock(&zthread::s_key_mutex);
            return 0;
        }
        pthread_mutex_unlock(&zthread::s_key_mutex);
    }
    CHECK(false) << "zthread_key_delete is called on invalid " << "zthread_key_t{index="
                 << key.index << " version=" << key.version << "}";
    return EINVAL;
}

int zthread_setspecific(zthread_key_t key, void* value) {
    KeyTable* table = static_cast<KeyTable*>(zthread::current_bls()->keytable);
    if (table == nullptr) {
        table = new (std::nothrow) KeyTable;
        if (table == nullptr) {
            return ENOMEM;
        }
        zthread::install_keytable(table);
        if (zthread::current_task_group() == nullptr && !zthread::tls_ever_created_keytable) {
            zthread::tls_ever_created_keytable = true;
            CHECK(0 == base::thread_atexit(zthread::cleanup_pthread, nullptr))
                << "0 == base::thread_atexit(zthread::cleanup_pthread)";
        }
    }
    return table->set_data(key, value);
}

void* zthread_getspecific(zthread_key_t key) {
    KeyTable* table = static_cast<KeyTable*>(zthread::current_bls()->keytable);
    if (table != nullptr) {
        return table->get_data(key);
    }
    zthread::TaskGroup* const g = zthread::current_task_group();
    if (g == nullptr) {
        return nullptr;
    }
    zthread_keytable_pool_t* const pool = g->current_task()->attr.keytable_pool;
    if (pool == nullptr ||
        __atomic_load_n(&pool->free_keytables, __ATOMIC_RELAXED) == nullptr) {
        return nullptr;
    }
    pthread_mutex_lock(&pool->mutex);
    table = static_cast<KeyTable*>(pool->free_keytables);
    if (table == nullptr) {
        pthread_mutex_unlock(&pool->mutex);
        return nullptr;
    }
    pool->free_keytables = table->next;
    pthread_mutex_unlock(&pool->mutex);
    zthread::install_keytable(table);
    return table->get_data(key);
}

void zthread_assign_data(void* data) { zthread::current_bls()->assigned_data = data; }

void* zthread_get_assigned_data() { return zthread::current_bls()->assigned_data; }

int zthread_keytable_pool_init(zthread_keytable_pool_t* pool) {
    if (pool == nullptr) {
        LOG(ERROR) << "Param[pool] is NULL";
        return EINVAL;
    }
    pthread_mutex_init(&pool->mutex, nullptr);
    pool->free_keytables = nullptr;
    pool->destroyed = 0;
    return 0;
}

int zthread_keytable_pool_destroy(zthread_keytable_pool_t* pool) {
    if (pool == nullptr) {
        LOG(ERROR) << "Param[pool] is NULL";
        return EINVAL;
    }
    pthread_mutex_lock(&pool->mutex);
    KeyTable* saved_free = static_cast<KeyTable*>(pool->free_keytables);
    pool->free_keytables = nullptr;
    pool->destroyed = 1;
    pthread_mutex_unlock(&pool->mutex);
    // Destructors calling zthread_getspecific must see the values of the table destroyed.
    KeyTable* old_table = static_cast<KeyTable*>(zthread::current_bls()->keytable);
    for (KeyTable* table = saved_free; table != nullptr;) {
        KeyTable* const next = table->next;
        zthread::install_keytable(table);
        delete table;
        if (table == old_table) {
            old_table = nullptr;
        }
        table = next;
    }
    zthread::install_keytable(old_table);
    return 0;
}

int zthread_keytable_pool_getstat(zthread_keytable_pool_t* pool,
                                  zthread_keytable_pool_stat_t* stat) {
    if (pool == nullptr || stat == nullptr) {
        LOG(ERROR) << "Param[pool] or Param[stat] is NULL";
        return EINVAL;
    }
    pthread_mutex_lock(&pool->mutex);
    uint64_t count = 0;
    for (KeyTable* p = static_cast<KeyTable*>(pool->free_keytables); p != nullptr; p = p->next) {
        ++count;
    }
    pthread_mutex_unlock(&pool->mutex);
    stat->nfree = count;
    return 0;
}

void zthread_keytable_pool_reserve(zthread_keytable_pool_t* pool, size_t nfree,
                                   zthread_key_t key, void* (*ctor)(const void*),
                                   const void* ctor_args) {
    if (pool == nullptr) {
        LOG(ERROR) << "Param[pool] is NULL";
        return;
    }
    zthread_keytable_pool_stat_t stat;
    if (zthread_keytable_pool_getstat(pool, &stat) != 0) {
        LOG(ERROR) << "Fail to getstat of pool=" << pool;
        return;
    }
    for (size_t i = stat.nfree; i < nfree; ++i) {
        KeyTable* const table = new (std::nothrow) KeyTable;
        if (table == nullptr) {
            break;
        }
        void* const data = ctor(ctor_args);
        bool stop = data == nullptr;
        if (data != nullptr) {
            table->set_data(key, data);
        }
        pthread_mutex_lock(&pool->mutex);
        if (pool->destroyed) {
            pthread_mutex_unlock(&pool->mutex);
            delete table;
            break;
        }
        table->next = static_cast<KeyTable*>(pool->free_keytables);
        pool->free_keytables = table;
        pthread_mutex_unlock(&pool->mutex);
        if (stop) {
            break;
        }
    }
}

}  // extern "C"
