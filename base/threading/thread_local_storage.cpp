#include "base/threading/thread_local_storage.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/debug/fatal_check.h"

namespace base {
namespace {

using internal::PlatformThreadLocalStorage;

const int kThreadLocalStorageSize = ThreadLocalStorage::kThreadLocalStorageSize;

// The native key; TLS_KEY_OUT_OF_INDEXES until the first use creates it.
std::atomic<intptr_t> g_native_tls_key(PlatformThreadLocalStorage::TLS_KEY_OUT_OF_INDEXES);

// The highest index handed out; indices start at 1.
std::atomic<int> g_last_used_tls_key(0);

// One destructor per index. Read once per use: another thread may clear an entry meanwhile.
std::atomic<ThreadLocalStorage::TLSDestructorFunc> g_tls_destructors[kThreadLocalStorageSize];

// Makes the calling thread's array (and the native key when it is the first).
void** ConstructTlsVector() {
    PlatformThreadLocalStorage::TLSKey key =
        static_cast<PlatformThreadLocalStorage::TLSKey>(g_native_tls_key.load(std::memory_order_relaxed));
    if (key == PlatformThreadLocalStorage::TLS_KEY_OUT_OF_INDEXES) {
        if (!PlatformThreadLocalStorage::AllocTLS(&key)) {
            LOG(FATAL) << "Check failed: PlatformThreadLocalStorage::AllocTLS(&key). ";
            abort();
        }
        // The sentinel itself may come back from the system: take another key and give it back.
        if (key == PlatformThreadLocalStorage::TLS_KEY_OUT_OF_INDEXES) {
            const PlatformThreadLocalStorage::TLSKey unusable = key;
            if (!PlatformThreadLocalStorage::AllocTLS(&key) ||
                key == PlatformThreadLocalStorage::TLS_KEY_OUT_OF_INDEXES) {
                LOG(FATAL) << "Check failed: PlatformThreadLocalStorage::AllocTLS(&key) && key != "
                              "PlatformThreadLocalStorage::TLS_KEY_OUT_OF_INDEXES. ";
                abort();
            }
            PlatformThreadLocalStorage::FreeTLS(unusable);
        }
        intptr_t expected = PlatformThreadLocalStorage::TLS_KEY_OUT_OF_INDEXES;
        if (!g_native_tls_key.compare_exchange_strong(expected, key)) {
            // Another thread published its key first: use that one.
            PlatformThreadLocalStorage::FreeTLS(key);
            key = static_cast<PlatformThreadLocalStorage::TLSKey>(expected);
        }
    }
    FATAL_CHECK(!PlatformThreadLocalStorage::GetTLSValue(key));

    // Re-entrant uses of thread-local storage while the heap array is made land in this one.
    void* stack_allocated_tls_data[kThreadLocalStorageSize];
    memset(stack_allocated_tls_data, 0, sizeof(stack_allocated_tls_data));
    PlatformThreadLocalStorage::SetTLSValue(key, stack_allocated_tls_data);

    void** tls_data = new void*[kThreadLocalStorageSize];
    memcpy(tls_data, stack_allocated_tls_data, sizeof(stack_allocated_tls_data));
    PlatformThreadLocalStorage::SetTLSValue(key, tls_data);
    return tls_data;
}

void** CurrentTlsVector() {
    const intptr_t key = g_native_tls_key.load(std::memory_order_relaxed);
    if (key == PlatformThreadLocalStorage::TLS_KEY_OUT_OF_INDEXES) {
        return ConstructTlsVector();
    }
    void** tls_data = static_cast<void**>(
        PlatformThreadLocalStorage::GetTLSValue(static_cast<PlatformThreadLocalStorage::TLSKey>(key)));
    return tls_data != nullptr ? tls_data : ConstructTlsVector();
}

}  // namespace

namespace internal {

bool PlatformThreadLocalStorage::AllocTLS(TLSKey* key) {
    return pthread_key_create(key, &PlatformThreadLocalStorage::OnThreadExit) == 0;
}

void PlatformThreadLocalStorage::FreeTLS(TLSKey key) { pthread_key_delete(key); }

void PlatformThreadLocalStorage::SetTLSValue(TLSKey key, void* value) {
    pthread_setspecific(key, value);
}

void PlatformThreadLocalStorage::OnThreadExit(void* value) {
    void** tls_data = static_cast<void**>(value);
    // The heap array is freed before any destructor runs; their re-entrant uses go to this copy.
    void* stack_allocated_tls_data[kThreadLocalStorageSize];
    memcpy(stack_allocated_tls_data, tls_data, sizeof(stack_allocated_tls_data));
    const TLSKey key = static_cast<TLSKey>(g_native_tls_key.load(std::memory_order_relaxed));
    SetTLSValue(key, stack_allocated_tls_data);
    delete[] tls_data;

    int remaining_attempts = ThreadLocalStorage::kMaxDestructorIterations;
    bool need_to_scan_destructors = true;
    while (need_to_scan_destructors && remaining_attempts-- > 0) {
        need_to_scan_destructors = false;
        // Highest index first: the value of the slot allocated first dies last.
        for (int slot = g_last_used_tls_key.load(std::memory_order_relaxed); slot > 0; --slot) {
            void* tls_value = stack_allocated_tls_data[slot];
            if (tls_value == nullptr) {
                continue;
            }
            const ThreadLocalStorage::TLSDestructorFunc destructor =
                g_tls_destructors[slot].load(std::memory_order_relaxed);
            if (destructor == nullptr) {
                continue;
            }
            stack_allocated_tls_data[slot] = nullptr;
            destructor(tls_value);
            need_to_scan_destructors = true;
        }
    }
    SetTLSValue(key, nullptr);
}

}  // namespace internal

bool ThreadLocalStorage::StaticSlot::Initialize(TLSDestructorFunc destructor) {
    CurrentTlsVector();
    slot_ = g_last_used_tls_key.fetch_add(1) + 1;
    FATAL_CHECK(slot_ < kThreadLocalStorageSize);
    g_tls_destructors[slot_].store(destructor, std::memory_order_relaxed);
    initialized_ = true;
    return true;
}

void ThreadLocalStorage::StaticSlot::Free() {
    g_tls_destructors[slot_].store(nullptr, std::memory_order_relaxed);
    slot_ = 0;
    initialized_ = false;
}

void* ThreadLocalStorage::StaticSlot::Get() const { return CurrentTlsVector()[slot_]; }

void ThreadLocalStorage::StaticSlot::Set(void* value) { CurrentTlsVector()[slot_] = value; }

ThreadLocalStorage::Slot::Slot(TLSDestructorFunc destructor) {
    initialized_ = false;
    slot_ = 0;
    Initialize(destructor);
}

}  // namespace base
