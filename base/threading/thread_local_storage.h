// base::ThreadLocalStorage: per-thread pointer slots with destructors, on one POSIX thread-specific
// key. Every thread that touches a slot gets a private array of 256 pointers; a slot is an index
// into it and has one destructor for the whole process.
//
//   static base::ThreadLocalStorage::StaticSlot g_record = TLS_INITIALIZER;
//   if (!g_record.initialized()) g_record.Initialize(&FreeRecord);   // once, before threads race
//   g_record.Set(record);
//
// At thread exit the destructors of all non-null slots run, highest index first, again and again
// (at most 256 passes) until no destructor refills a slot. Index 0 is never handed out and indices
// are never reused, so a process can allocate 255 slots; one more ends the process. Set-up and
// tear-down of a thread's array allocate only the array itself: re-entrant uses meanwhile land in
// a temporary array on the stack.

#pragma once

#include <pthread.h>

namespace base {

namespace internal {

// The platform layer: one pthread key.
class PlatformThreadLocalStorage {
public:
    typedef pthread_key_t TLSKey;
    // The key value that means "not created yet".
    enum { TLS_KEY_OUT_OF_INDEXES = 0x7FFFFFFF };

    // Creates a key whose destructor is OnThreadExit; true on success.
    static bool AllocTLS(TLSKey* key);
    static void FreeTLS(TLSKey key);
    static void SetTLSValue(TLSKey key, void* value);
    static void* GetTLSValue(TLSKey key) { return pthread_getspecific(key); }
    // Runs the slot destructors of the thread whose array value is.
    static void OnThreadExit(void* value);
};

}  // namespace internal

class ThreadLocalStorage {
public:
    typedef void (*TLSDestructorFunc)(void* value);

    static const int kThreadLocalStorageSize = 256;
    static const int kMaxDestructorIterations = 256;

    // A slot usable as a zero-initialised static (TLS_INITIALIZER); it initialises on demand.
    struct StaticSlot {
        // Takes the next index and records destructor (which may be null) for it. True.
        bool Initialize(TLSDestructorFunc destructor);
        // Forgets the destructor; values threads still hold are not destroyed. The index is not
        // reused.
        void Free();
        // The calling thread's value (null until it stores one); makes the thread's array.
        void* Get() const;
        void Set(void* value);
        bool initialized() const { return initialized_; }

        bool initialized_;
        int slot_;
    };

    // A slot initialised by its constructor.
    class Slot : public StaticSlot {
    public:
        explicit Slot(TLSDestructorFunc destructor = nullptr);

    private:
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
    };
};

#define TLS_INITIALIZER {false, 0}

}  // namespace base
