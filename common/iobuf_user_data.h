// Zero-copy user data in IOBufs. base::IOBuf::append_user_data hands its release callback only the
// data pointer, while the product's memory comes with its own release function and argument (a
// FUSE buffer vector and its unref callback, for one). append_user_data_to_iobuf bridges the two
// through a process-wide registry keyed by data pointer.

#pragma once

#include <stddef.h>

#include "base/containers/flat_map.h"
#include "base/iobuf.h"
#include "zthread/mutex.h"

namespace tovrafs {

// Appends size bytes at data to iobuf, by reference when data is not already referenced by a live
// IOBuf block of an earlier call; otherwise the bytes are copied and deleter(deleter_arg) runs
// before the call returns. Either way deleter(deleter_arg) runs exactly once, in whatever thread
// drops the last reference, with no lock of the registry held. size must be below 4294967196.
// A failed append is a failed check. Thread-safe.
void append_user_data_to_iobuf(base::IOBuf& iobuf, void* data, size_t size,
                               void (*deleter)(void*), void* deleter_arg);

// The registry: data pointer -> the caller's release function and argument, in 4096 shards with a
// zthread mutex each so that registrations of different buffers rarely contend. Created on first
// use, never destroyed.
class IOBufUserDataManager {
public:
    static IOBufUserDataManager* GetInstance();

    struct DeleterContex {
        void (*deleter)(void*);
        void* deleter_arg;
    };
    struct FlatMapWithMutex {
        base::FlatMap<void*, DeleterContex> deleter_contexts;
        zthread::Mutex mutex;
    };

    static const size_t SHARD_COUNT = 4096;

    // False when data is already registered (the registry is left as it was).
    bool register_user_data(void* data, void (*deleter)(void*), void* deleter_arg);
    // Forgets data and runs its deleter outside the lock. An unknown pointer is a failed check.
    void unregister_user_data_and_run_deleter(void* data);
    // The shard of a pointer: the low 12 bits of MurmurHash3's 64-bit finaliser of its value, so
    // neighbouring addresses spread over different shards.
    FlatMapWithMutex& get_shard(void* data);

    IOBufUserDataManager();

private:
    IOBufUserDataManager(const IOBufUserDataManager&) = delete;
    IOBufUserDataManager& operator=(const IOBufUserDataManager&) = delete;

    FlatMapWithMutex _deleter_map[SHARD_COUNT];
};

}  // namespace tovrafs
