// base::GetLeakySingleton<T>: the one process-wide T, created on first use through pthread_once
// and never destroyed.
//
//   Collector* collector = base::get_leaky_singleton<Collector>();
//
// Safe from any thread, also while the process exits (the object outlives every static
// destructor). After creation a call is one acquire load.

#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace base {

template <typename T>
T* get_leaky_singleton();
template <typename T>
bool has_leaky_singleton();

template <typename T>
class GetLeakySingleton {
public:
    // Same as get_leaky_singleton<T>().
    static T* get() { return get_leaky_singleton<T>(); }

    // Constructs the T and publishes it; run once by pthread_once.
    static void create_leaky_singleton() {
        T* obj = new T;
        g_leaky_singleton_untyped.store(reinterpret_cast<intptr_t>(obj), std::memory_order_release);
    }

private:
    friend T* get_leaky_singleton<T>();
    friend bool has_leaky_singleton<T>();

    static std::atomic<intptr_t> g_leaky_singleton_untyped;
    static pthread_once_t g_create_leaky_singleton_once;
};

template <typename T>
std::atomic<intptr_t> GetLeakySingleton<T>::g_leaky_singleton_untyped(0);

template <typename T>
pthread_once_t GetLeakySingleton<T>::g_create_leaky_singleton_once = PTHREAD_ONCE_INIT;

// The instance, created by the first call.
template <typename T>
T* get_leaky_singleton() {
    intptr_t value = GetLeakySingleton<T>::g_leaky_singleton_untyped.load(std::memory_order_acquire);
    if (value != 0) {
        return reinterpret_cast<T*>(value);
    }
    pthread_once(&GetLeakySingleton<T>::g_create_leaky_singleton_once,
                 GetLeakySingleton<T>::create_leaky_singleton);
    return reinterpret_cast<T*>(
        GetLeakySingleton<T>::g_leaky_singleton_untyped.load(std::memory_order_acquire));
}

// Whether the instance exists already (never creates it).
template <typename T>
bool has_leaky_singleton() {
    return GetLeakySingleton<T>::g_leaky_singleton_untyped.load(std::memory_order_acquire) != 0;
}

}  // namespace base
