#include "common/iobuf_user_data.h"

#include <stdint.h>

#include <mutex>

#include "base/logging.h"
#include "base/memory/singleton.h"
#include "base/third_party/murmurhash3/murmurhash3.h"

namespace tovrafs {

namespace {

void iobuf_user_data_deleter(void* data) {
    IOBufUserDataManager::GetInstance()->unregister_user_data_and_run_deleter(data);
}

}  // namespace

IOBufUserDataManager* IOBufUserDataManager::GetInstance() {
    return Singleton<IOBufUserDataManager, LeakySingletonTraits<IOBufUserDataManager>>::get();
}

IOBufUserDataManager::IOBufUserDataManager() {
    for (FlatMapWithMutex& shard : _deleter_map) {
        CHECK_EQ(0, shard.deleter_contexts.init(128, 80));
    }
}

IOBufUserDataManager::FlatMapWithMutex& IOBufUserDataManager::get_shard(void* data) {
    const uint64_t hash = base::fmix64(reinterpret_cast<uintptr_t>(data));
    return _deleter_map[hash & (SHARD_COUNT - 1)];
}

bool IOBufUserDataManager::register_user_data(void* data, void (*deleter)(void*),
                                              void* deleter_arg) {
    FlatMapWithMutex& shard = get_shard(data);
    std::lock_guard<zthread::Mutex> guard(shard.mutex);
    if (shard.deleter_contexts.seek(data) != nullptr) {
        return false;
    }
    shard.deleter_contexts[data] = DeleterContex{deleter, deleter_arg};
    return true;
}

void IOBufUserDataManager::unregister_user_data_and_run_deleter(void* data) {
    DeleterContex context;
    {
        FlatMapWithMutex& shard = get_shard(data);
        std::lock_guard<zthread::Mutex> guard(shard.mutex);
        DeleterContex* ptr = shard.deleter_contexts.seek(data);
        CHECK(ptr != nullptr);
        if (ptr == nullptr) {
            return;
        }
        context = *ptr;
        shard.deleter_contexts.erase(data);
    }
    context.deleter(context.deleter_arg);
}

void append_user_data_to_iobuf(base::IOBuf& iobuf, void* data, size_t size,
                               void (*deleter)(void*), void* deleter_arg) {
    IOBufUserDataManager* manager = IOBufUserDataManager::GetInstance();
    if (!manager->register_user_data(data, deleter, deleter_arg)) {
        // The pointer is still referenced by an earlier block, whose release must stay the one
        // that runs the first deleter: this call costs a copy instead.
        const int rc = iobuf.append(data, size);
        CHECK_EQ(0, rc);
        deleter(deleter_arg);
        return;
    }
    const int rc = iobuf.append_user_data(data, size, iobuf_user_data_deleter);
    CHECK_EQ(0, rc);
    if (rc != 0) {
        // The block was not made, so nothing will ever release the registration.
        manager->unregister_user_data_and_run_deleter(data);
    }
}

}  // namespace tovrafs
