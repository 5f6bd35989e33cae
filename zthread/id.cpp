#include "zthread/id.h"

#include <errno.h>

#include <ostream>

#include "base/logging.h"
#include "base/resource_pool.h"
#include "zthread/fast_pthread_mutex.h"
#include "zthread/list_of_abafree_id.h"
#include "zthread/small_queue.h"
#include "zthread/zutex.h"

namespace zthread {
namespace {

inline uint32_t load_word(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }
inline void store_word(uint32_t* word, uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

}  // namespace

struct PendingError {
    zthread_id_t id;
    int error_code;
    std::string error_text;
    const char* location;

    PendingError() : id(INVALID_ZTHREAD_ID), error_code(0), location(nullptr) {}
};

struct Id {
    // first_ver: the first version of this life, and the lock word's "unlocked" value.
    // locked_ver: one past the last valid version, and the lock word's "locked" value.
    uint32_t first_ver;
    uint32_t locked_ver;
    internal::FastPthreadMutex mutex;  // guards every other field
    void* data;
    int (*on_error)(zthread_id_t, void*, int);
    int (*on_error2)(zthread_id_t, void*, int, const std::string&);
    const char* lock_location;
    uint32_t* zutex;       // the lock word
    uint32_t* join_zutex;  // first_ver while alive, end_ver() once destroyed
    SmallQueue<PendingError, 2> pending_q;

    Id()
        : first_ver(0),
          locked_ver(0),
          data(nullptr),
          on_error(nullptr),
          on_error2(nullptr),
          lock_location(nullptr),
          zutex(nullptr),
          join_zutex(nullptr) {
        has_zutexes();
    }

    // Creates whichever of the two words is missing (a creation that ran out of memory is
    // tried again at the slot's next use); false while one is still missing. A slot without
    // both words is never handed out, so its versions stay 0 and every id of it is invalid.
    bool has_zutexes() {
        if (zutex == nullptr) {
            zutex = static_cast<uint32_t*>(zutex_create());
            if (zutex != nullptr) {
                store_word(zutex, 0);
            }
        }
        if (join_zutex == nullptr) {
            join_zutex = static_cast<uint32_t*>(zutex_create());
            if (join_zutex != nullptr) {
                store_word(join_zutex, 0);
            }
        }
        return zutex != nullptr && join_zutex != nullptr;
    }

    bool has_version(uint32_t id_ver) const { return id_ver >= first_ver && id_ver < locked_ver; }
    uint32_t contended_ver() const { return locked_ver + 1; }
    uint32_t unlockable_ver() const { return locked_ver + 2; }
    uint32_t last_ver() const { return locked_ver + 2; }
    uint32_t end_ver() const { return locked_ver + 3; }
};

}  // namespace zthread

namespace {

using zthread::Id;
using zthread::load_word;
using zthread::store_word;

typedef base::ResourceId<Id> IdResourceId;

inline zthread_id_t make_id(uint32_t version, IdResourceId slot) {
    return zthread_id_t{(static_cast<uint64_t>(slot.value) << 32) | version};
}
inline IdResourceId get_slot(zthread_id_t id) { return IdResourceId{id.value >> 32}; }
inline uint32_t get_version(zthread_id_t id) { return static_cast<uint32_t>(id.value); }


int default_zthread_id_on_error(zthread_id_t id, void*, int) {
    return zthread_id_unlock_and_destroy(id);
}

int default_zthread_id_on_error2(zthread_id_t id, void*, int, const std::string&) {
    return zthread_id_unlock_and_destroy(id);
}

int create_impl(zthread_id_t* id, void* data, int (*on_error)(zthread_id_t, void*, int),
                int (*on_error2)(zthread_id_t, void*, int, const std::string&), int range) {
    IdResourceId slot;
    Id* const meta = base::get_resource<Id>(&slot);
    if (meta == nullptr) {
        return ENOMEM;
    }
    if (!meta->has_zutexes()) {
        base::return_resource(slot);
        return ENOMEM;
    }
    // Under the slot's mutex: a holder of an old id of this slot may be checking its version
    // against these fields right now.
    meta->mutex.lock();
    meta->data = data;
    meta->on_error = on_error;
    meta->on_error2 = on_error2;
    CHECK(meta->pending_q.empty());
    uint32_t first_version = load_word(meta->zutex);
    if (first_version == 0 || first_version > UINT32_MAX - (ZTHREAD_ID_MAX_RANGE + 2)) {
        first_version = 1;
        store_word(meta->zutex, 1);
    }
    store_word(meta->join_zutex, first_version);
    meta->first_ver = first_version;
    meta->locked_ver = first_version + range;
    meta->mutex.unlock();
    *id = make_id(first_version, slot);
    return 0;
}

int create_ranged_check(int range) {
    if (range < 1) {
        LOG(FATAL) << "range must be positive, actually " << range;
        return EINVAL;
    }
    if (range > ZTHREAD_ID_MAX_RANGE) {
        LOG(FATAL) << "max of range is " << ZTHREAD_ID_MAX_RANGE << ", actually " << range;
        return EINVAL;
    }
    return 0;
}


struct IdTraits {
    static const uint32_t BLOCK_SIZE = 63;
    static const uint32_t MAX_ENTRIES = 100000;
    static const zthread_id_t ID_INIT;
    static bool exists(zthread_id_t id) {
        Id* const meta = base::address_resource(get_slot(id));
        if (meta == nullptr) {
            return false;
        }
        const uint32_t version = get_version(id);
        const uint32_t first = __atomic_load_n(&meta->first_ver, __ATOMIC_RELAXED);
        const uint32_t locked = __atomic_load_n(&meta->locked_ver, __ATOMIC_RELAXED);
        return version >= first && version <= locked + 2;
    }
};
const zthread_id_t IdTraits::ID_INIT = {0};

typedef zthread::ListOfABAFreeId<zthread_id_t, IdTraits> IdList;

struct IdResetter {
    IdResetter(int error_code, const std::string& error_text)
        : _error_code(error_code), _error_text(error_text) {}
    void operator()(zthread_id_t* id) const {
        zthread_id_error2_verbose(*id, _error_code, _error_text, "zthread_id_list_reset");
        *id = IdTraits::ID_INIT;
    }

    int _error_code;
    const std::string& _error_text;
};

// Takes the ids out under the caller's mutex and fails them after it is released, so that the
// error callbacks never run with that mutex held.
template <typename Mutex>
int reset_detached(zthread_id_list_t* list, int error_code, const std::string& error_text,
                   Mutex* mutex, int (*lock)(Mutex*), int (*unlock)(Mutex*)) {
    if (mutex == nullptr) {
        return EINVAL;
    }
    if (list->impl == nullptr) {
        return 0;
    }
    zthread_id_list_t detached;
    zthread_id_list_init(&detached, 0, 0);
    lock(mutex);
    zthread_id_list_swap(&detached, list);
    unlock(mutex);
    const int rc = zthread_id_list_reset2(&detached, error_code, error_text);
    zthread_id_list_destroy(&detached);
    return rc;
}

}  // namespace

extern "C" {

int zthread_id_create(zthread_id_t* id, void* data,
                      int (*on_error)(zthread_id_t, void*, int)) {
    return create_impl(id, data, on_error != nullptr ? on_error : default_zthread_id_on_error,
                       nullptr, 1);
}

int zthread_id_create_ranged(zthread_id_t* id, void* data,
                             int (*on_error)(zthread_id_t, void*, int), int range) {
    const int rc = create_ranged_check(range);
    if (rc != 0) {
        return rc;
    }
    return create_impl(id, data, on_error != nullptr ? on_error : default_zthread_id_on_error,
                       nullptr, range);
}

int zthread_id_create2(zthread_id_t* id, void* data,
                       int (*on_error)(zthread_id_t, void*, int, const std::string&)) {
    return create_impl(id, data, nullptr,
                       on_error != nullptr ? on_error : default_zthread_id_on_error2, 1);
}

int zthread_id_create2_ranged(zthread_id_t* id, void* data,
                              int (*on_error)(zthread_id_t, void*, int, const std::string&),
                              int range) {
    const int rc = create_ranged_check(range);
    if (rc != 0) {
        return rc;
    }
    return create_impl(id, data, nullptr,
                       on_error != nullptr ? on_error : default_zthread_id_on_error2, range);
}

int zthread_id_lock_and_reset_range_verbose(zthread_id_t id, void** data, int range,
                                            const char* location) {
    Id* const meta = base::address_resource(get_slot(id));
    if (meta == nullptr) {
        return EINVAL;
    }
    const uint32_t id_ver = get_version(id);
    bool ever_contended = false;
    meta->mutex.lock();
    while (meta->has_version(id_ver)) {
        const uint32_t word = load_word(meta->zutex);
        if (word == meta->first_ver) {
            meta->lock_location = location;
            if (range == 0) {
                // nothing to widen
            } else if (static_cast<unsigned>(range) > ZTHREAD_ID_MAX_RANGE) {
                if (range < 0) {
                    LOG(FATAL) << "range must be positive, actually " << range;
                } else {
                    LOG(FATAL) << "max range is " << ZTHREAD_ID_MAX_RANGE << ", actually "
                               << range;
                }
            } else if (meta->first_ver + range > meta->locked_ver) {
                meta->locked_ver = meta->first_ver + range;
            }
            // A locker that waited leaves the mark, so that its unlock wakes the next waiter.
            store_word(meta->zutex, ever_contended ? meta->contended_ver() : meta->locked_ver);
            void* const saved_data = meta->data;
            meta->mutex.unlock();
            if (data != nullptr) {
                *data = saved_data;
            }
            return 0;
        }
        if (word == meta->unlockable_ver()) {
            meta->mutex.unlock();
            return EPERM;
        }
        const uint32_t expected = meta->contended_ver();
        store_word(meta->zutex, expected);
        meta->mutex.unlock();
        if (zthread::zutex_wait(meta->zutex, static_cast<int>(expected), nullptr) < 0 &&
            errno != EWOULDBLOCK && errno != EINTR) {
            return errno;
        }
        ever_contended = true;
        meta->mutex.lock();
    }
    meta->mutex.unlock();
    return EINVAL;
}

int zthread_id_lock_verbose(zthread_id_t id, void** data, const char* location) {
    return zthread_id_lock_and_reset_range_verbose(id, data, 0, location);
}

int zthread_id_trylock(zthread_id_t id, void** data) {
    Id* const meta = base::address_resource(get_slot(id));
    if (meta == nullptr) {
        return EINVAL;
    }
    meta->mutex.lock();
    if (!meta->has_version(get_version(id))) {
        meta->mutex.unlock();
        return EINVAL;
    }
    if (load_word(meta->zutex) != meta->first_ver) {
        meta->mutex.unlock();
        return EBUSY;
    }
    store_word(meta->zutex, meta->locked_ver);
    void* const saved_data = meta->data;
    meta->mutex.unlock();
    if (data != nullptr) {
        *data = saved_data;
    }
    return 0;
}

int zthread_id_unlock(zthread_id_t id) {
    Id* const meta = base::address_resource(get_slot(id));
    if (meta == nullptr) {
        return EINVAL;
    }
    meta->mutex.lock();
    if (!meta->has_version(get_version(id))) {
        meta->mutex.unlock();
        LOG(FATAL) << "Invalid zthread_id=" << id.value;
        return EINVAL;
    }
    const uint32_t word = load_word(meta->zutex);
    if (word == meta->first_ver) {
        meta->mutex.unlock();
        LOG(FATAL) << "zthread_id=" << id.value << " is not locked!";
        return EPERM;
    }
    zthread::PendingError error;
    if (meta->pending_q.pop(&error)) {
        // The record stays locked, now on behalf of the error's callback.
        meta->lock_location = error.location;
        meta->mutex.unlock();
        if (meta->on_error != nullptr) {
            return meta->on_error(error.id, meta->data, error.error_code);
        }
        return meta->on_error2(error.id, meta->data, error.error_code, error.error_text);
    }
    const bool contended = word == meta->contended_ver();
    store_word(meta->zutex, meta->first_ver);
    meta->mutex.unlock();
    if (contended) {
        zthread::zutex_wake(meta->zutex);
    }
    return 0;
}

int zthread_id_unlock_and_destroy(zthread_id_t id) {
    const IdResourceId slot = get_slot(id);
    Id* const meta = base::address_resource(slot);
    if (meta == nullptr) {
        return EINVAL;
    }
    meta->mutex.lock();
    if (!meta->has_version(get_version(id))) {
        meta->mutex.unlock();
        LOG(FATAL) << "Invalid zthread_id=" << id.value;
        return EINVAL;
    }
    if (load_word(meta->zutex) == meta->first_ver) {
        meta->mutex.unlock();
        LOG(FATAL) << "zthread_id=" << id.value << " is not locked!";
        return EPERM;
    }
    const uint32_t next_ver = meta->end_ver();
    store_word(meta->zutex, next_ver);
    store_word(meta->join_zutex, next_ver);
    meta->first_ver = next_ver;
    meta->locked_ver = next_ver;
    meta->pending_q.clear();
    meta->mutex.unlock();
    zthread::zutex_wake_all(meta->zutex);
    zthread::zutex_wake_all(meta->join_zutex);
    base::return_resource(slot);
    return 0;
}

int zthread_id_about_to_destroy(zthread_id_t id) {
    Id* const meta = base::address_resource(get_slot(id));
    if (meta == nullptr) {
        return EINVAL;
    }
    meta->mutex.lock();
    if (!meta->has_version(get_version(id))) {
        meta->mutex.unlock();
        return EINVAL;
    }
    const uint32_t word = load_word(meta->zutex);
    if (word == meta->first_ver) {
        meta->mutex.unlock();
        LOG(FATAL) << "zthread_id=" << id.value << " is not locked!";
        return EPERM;
    }
    const bool contended = word == meta->contended_ver();
    store_word(meta->zutex, meta->unlockable_ver());
    meta->mutex.unlock();
    if (contended) {
        zthread::zutex_wake_all(meta->zutex);
    }
    return 0;
}

int zthread_id_cancel(zthread_id_t id) {
    const IdResourceId slot = get_slot(id);
    Id* const meta = base::address_resource(slot);
    if (meta == nullptr) {
        return EINVAL;
    }
    meta->mutex.lock();
    if (!meta->has_version(get_version(id))) {
        meta->mutex.unlock();
        return EINVAL;
    }
    if (load_word(meta->zutex) != meta->first_ver) {
        meta->mutex.unlock();
        return EPERM;
    }
    const uint32_t next_ver = meta->end_ver();
    store_word(meta->zutex, next_ver);
    meta->first_ver = next_ver;
    meta->locked_ver = next_ver;
    meta->mutex.unlock();
    base::return_resource(slot);
    return 0;
}

int zthread_id_join(zthread_id_t id) {
    Id* const meta = base::address_resource(get_slot(id));
    if (meta == nullptr) {
        return EINVAL;
    }
    const uint32_t id_ver = get_version(id);
    for (;;) {
        meta->mutex.lock();
        if (!meta->has_version(id_ver)) {
            meta->mutex.unlock();
            return 0;
        }
        const uint32_t expected = load_word(meta->join_zutex);
        meta->mutex.unlock();
        if (zthread::zutex_wait(meta->join_zutex, static_cast<int>(expected), nullptr) < 0 &&
            errno != EWOULDBLOCK && errno != EINTR) {
            return errno;
        }
    }
}

int zthread_id_error2_verbose(zthread_id_t id, int error_code, const std::string& error_text,
                              const char* location) {
    Id* const meta = base::address_resource(get_slot(id));
    if (meta == nullptr) {
        return EINVAL;
    }
    meta->mutex.lock();
    if (!meta->has_version(get_version(id))) {
        meta->mutex.unlock();
        return EINVAL;
    }
    if (load_word(meta->zutex) == meta->first_ver) {
        store_word(meta->zutex, meta->locked_ver);
        meta->lock_location = location;
        meta->mutex.unlock();
        if (meta->on_error != nullptr) {
            return meta->on_error(id, meta->data, error_code);
        }
        return meta->on_error2(id, meta->data, error_code, error_text);
    }
    zthread::PendingError error;
    error.id = id;
    error.error_code = error_code;
    error.error_text = error_text;
    error.location = location;
    meta->pending_q.push(error);
    meta->mutex.unlock();
    return 0;
}

int zthread_id_error_verbose(zthread_id_t id, int error_code, const char* location) {
    return zthread_id_error2_verbose(id, error_code, std::string(), location);
}

int zthread_id_list_init(zthread_id_list_t* list, unsigned, unsigned) {
    list->impl = nullptr;
    list->head = 0;
    list->size = 0;
    list->conflict_head = 0;
    list->conflict_size = 0;
    return 0;
}

void zthread_id_list_destroy(zthread_id_list_t* list) {
    delete static_cast<IdList*>(list->impl);
    list->impl = nullptr;
}

int zthread_id_list_add(zthread_id_list_t* list, zthread_id_t id) {
    if (list->impl == nullptr) {
        list->impl = new (std::nothrow) IdList;
        if (list->impl == nullptr) {
            return ENOMEM;
        }
    }
    return static_cast<IdList*>(list->impl)->add(id);
}

void zthread_id_list_swap(zthread_id_list_t* dest, zthread_id_list_t* src) {
    std::swap(dest->impl, src->impl);
}

int zthread_id_list_reset2(zthread_id_list_t* list, int error_code,
                           const std::string& error_text) {
    if (list->impl != nullptr) {
        static_cast<IdList*>(list->impl)->apply(IdResetter(error_code, error_text));
    }
    return 0;
}

int zthread_id_list_reset(zthread_id_list_t* list, int error_code) {
    return zthread_id_list_reset2(list, error_code, std::string());
}

int zthread_id_list_reset2_pthreadsafe(zthread_id_list_t* list, int error_code,
                                       const std::string& error_text, pthread_mutex_t* mutex) {
    return reset_detached(list, error_code, error_text, mutex, pthread_mutex_lock,
                          pthread_mutex_unlock);
}

int zthread_id_list_reset_pthreadsafe(zthread_id_list_t* list, int error_code,
                                      pthread_mutex_t* mutex) {
    return zthread_id_list_reset2_pthreadsafe(list, error_code, std::string(), mutex);
}

int zthread_id_list_reset2_zthreadsafe(zthread_id_list_t* list, int error_code,
                                       const std::string& error_text, zthread_mutex_t* mutex) {
    return reset_detached(list, error_code, error_text, mutex, zthread_mutex_lock,
                          zthread_mutex_unlock);
}

int zthread_id_list_reset_zthreadsafe(zthread_id_list_t* list, int error_code,
                                      zthread_mutex_t* mutex) {
    return zthread_id_list_reset2_zthreadsafe(list, error_code, std::string(), mutex);
}

}  // extern "C"

namespace zthread {

void id_status(zthread_id_t id, std::ostream& os) {
    const IdResourceId slot = get_slot(id);
    Id* const meta = base::address_resource(slot);
    if (meta == nullptr) {
        os << "Invalid id=" << id.value << '\n';
        return;
    }
    std::vector<PendingError> pending;
    meta->mutex.lock();
    if (!meta->has_version(get_version(id))) {
        meta->mutex.unlock();
        os << "Invalid id=" << id.value << '\n';
        return;
    }
    void* const data = meta->data;
    const auto on_error = meta->on_error;
    const auto on_error2 = meta->on_error2;
    const char* const lock_location = meta->lock_location;
    const uint32_t first_ver = meta->first_ver;
    const uint32_t locked_ver = meta->locked_ver;
    const uint32_t word = load_word(meta->zutex);
    const uint32_t contended_ver = meta->contended_ver();
    const uint32_t unlockable_ver = meta->unlockable_ver();
    const size_t npending = meta->pending_q.size();
    for (size_t i = 0; i < npending; ++i) {
        PendingError error;
        meta->pending_q.pop(&error);
        meta->pending_q.push(error);
        pending.push_back(error);
    }
    meta->mutex.unlock();

    os << "First id: " << make_id(first_ver, slot).value << '\n'
       << "Range: " << locked_ver - first_ver << '\n'
       << "Status: ";
    if (word == first_ver) {
        os << "UNLOCKED";
    } else {
        os << "LOCKED at " << (lock_location != nullptr ? lock_location : "");
        if (word == contended_ver) {
            os << " (CONTENDED)";
        } else if (word == unlockable_ver) {
            os << " (ABOUT TO DESTROY)";
        } else {
            os << " (UNCONTENDED)";
        }
    }
    os << "\nPendingQ:";
    if (pending.empty()) {
        os << " EMPTY";
    } else {
        for (const PendingError& error : pending) {
            os << " (" << (error.location != nullptr ? error.location : "") << "/E"
               << error.error_code << '/' << error.error_text << ')';
        }
    }
    if (on_error != nullptr) {
        if (on_error == default_zthread_id_on_error) {
            os << "\nOnError: unlock_and_destroy";
        } else {
            os << "\nOnError: " << reinterpret_cast<void*>(on_error);
        }
    } else if (on_error2 == default_zthread_id_on_error2) {
        os << "\nOnError2: unlock_and_destroy";
    } else {
        os << "\nOnError2: " << reinterpret_cast<void*>(on_error2);
    }
    os << "\nData: " << data << '\n';
}

void id_pool_status(std::ostream& os) { os << base::describe_resources<Id>() << '\n'; }

uint32_t id_value(zthread_id_t id) {
    Id* const meta = base::address_resource(get_slot(id));
    return meta != nullptr && meta->zutex != nullptr ? load_word(meta->zutex) : 0;
}

size_t get_sizes(const zthread_id_list_t* list, size_t* counts, size_t n) {
    if (n == 0 || list->impl == nullptr) {
        return 0;
    }
    return static_cast<const IdList*>(list->impl)->get_sizes(counts, n);
}

}  // namespace zthread

namespace zelno {
namespace zthread {
void id_status(zthread_id_t id, std::ostream& os) { ::zthread::id_status(id, os); }
void id_pool_status(std::ostream& os) { ::zthread::id_pool_status(os); }
}  // namespace zthread
}  // namespace zelno
