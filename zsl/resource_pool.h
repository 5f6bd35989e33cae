// zsl::ResourcePool: a set of objects, arrays and formatted strings that die together.
//
//   zsl::ResourcePool pool;
//   Row* row = pool.createp<Row, zsl::ResourcePool*>(&pool);   // null when it cannot be made
//   const char* cell = pool.crcprintf("%d%%", percent);        // throws zsl exceptions
//   pool.reset();                                              // destroys everything, newest first
//
// Objects made through the pool take their memory from the pool's allocator and have their
// destroyer recorded beside them; objects made elsewhere can be attached so that their destroyer
// runs too. reset() (and the destructor) runs every destroyer, newest first: created objects, then
// created arrays and strings, then attached objects, then attached arrays; and gives all memory
// back. A failed creation throws zsl::BadAllocException or zsl::BadFormatStringException and
// leaves the pool as it was. One thread at a time; not copyable.

#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <new>

#include "zsl/exception.h"
#include "zsl/mempool.h"

namespace zsl {

class ResourcePool {
public:
    typedef void (*object_destructor_t)(void* object);
    typedef void (*array_destructor_t)(void* begin, void* end);
    typedef void (*alloc_object_destructor_t)(void* object, mempool& pool);
    typedef void (*alloc_array_destructor_t)(void* begin, void* end, mempool& pool);

    struct attach_object_info_t {
        void* p_object;
        object_destructor_t destructor;
    };
    struct attach_array_info_t {
        void* begin;
        void* end;
        array_destructor_t destructor;
    };
    struct alloc_object_info_t {
        void* p_object;
        alloc_object_destructor_t destructor;
    };
    struct alloc_array_info_t {
        void* begin;
        void* end;
        alloc_array_destructor_t destructor;
    };

    static constexpr size_t _S_ITEMS_PER_NODE = 64;

    // A block of records; a list is a chain of blocks, newest first. A block exists only while it
    // holds at least one record; current is the index of its newest used record.
    template <typename info_t>
    struct block_list_node_t {
        block_list_node_t* p_next;
        size_t current;
        info_t data[_S_ITEMS_PER_NODE];
    };

    // An allocator in the standard library's style over the pool's allocator (memory is not
    // recorded in the pool: the container gives it back itself).
    template <typename T>
    class allocator {
    public:
        typedef T value_type;
        explicit allocator(mempool* pool) : _pool(pool) {}
        template <typename U>
        allocator(const allocator<U>& other) : _pool(other._pool) {}
        T* allocate(size_t n) {
            void* p = _pool->malloc(n * sizeof(T));
            if (p == nullptr) {
                throw std::bad_alloc();
            }
            return static_cast<T*>(p);
        }
        void deallocate(T* p, size_t n) { _pool->free(p, n * sizeof(T)); }
        bool operator==(const allocator& other) const { return _pool == other._pool; }
        bool operator!=(const allocator& other) const { return _pool != other._pool; }

        mempool* _pool;
    };

    // Uses the pool's own system allocator.
    ResourcePool();
    // Uses pool, which must outlive this object.
    explicit ResourcePool(mempool& pool);
    ~ResourcePool() { reset(); }

    mempool& get_mempool() const { return _mempool; }
    allocator<char> get_allocator() const { return allocator<char>(&_mempool); }

    // Records an object or array made elsewhere; its destroyer runs at reset. Throws
    // BadAllocException when the record cannot be had (destructor is then not called).
    void attach(void* p, object_destructor_t destructor);
    void attach_array(void* begin, void* end, array_destructor_t destructor);

    // Memory owned by the pool until reset; clone_cstring copies the text and its terminator
    // (the second form at most len characters, always terminated). Throw BadAllocException, and
    // NullPointerException for a null source.
    void* create_raw(size_t bytes);
    void* clone_raw(const void* src, size_t bytes);
    const char* clone_cstring(const char* cstr);
    const char* clone_cstring(const char* cstr, size_t len);

    // A T made in the pool (default-constructed, or from the one argument), or null when any
    // exception arose.
    template <typename T>
    T* createp() {
        try {
            return _create_object<T>(DefaultCtor<T>());
        } catch (...) {
            return nullptr;
        }
    }
    template <typename T, typename ArgT>
    T* createp(const ArgT& arg) {
        try {
            return _create_object<T>(OneConstArgCtor<T, ArgT>(arg));
        } catch (...) {
            return nullptr;
        }
    }

    // A formatted, terminated string owned by the pool until reset. The first attempt uses a
    // buffer of hint_capacity + 1 bytes (60 + 1 without a hint). Throws BadAllocException, and
    // BadFormatStringException ("format:" and the format) when the formatter refuses or the
    // format is null.
    const char* crcprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* crcprintf_hint(size_t hint_capacity, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    const char* vcrcprintf(const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
    const char* vcrcprintf_hint(size_t hint_capacity, const char* format, va_list ap)
        __attribute__((format(printf, 3, 0)));

    // Destroys everything (order in the file comment); the pool stays usable.
    void reset();

private:
    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    template <typename T>
    struct DefaultCtor {
        void operator()(void* where) const { new (where) T(); }
    };
    template <typename T, typename ArgT>
    struct OneConstArgCtor {
        explicit OneConstArgCtor(const ArgT& arg) : _arg(arg) {}
        void operator()(void* where) const { new (where) T(_arg); }
        const ArgT& _arg;
    };

    template <typename T>
    static void _s_destroy_and_deallocate(void* object, mempool& pool) {
        static_cast<T*>(object)->~T();
        pool.free(object, sizeof(T));
    }
    static void _s_deallocate(void* begin, void* end, mempool& pool);

    template <typename T, typename CtorT>
    T* _create_object(const CtorT& ctor) {
        alloc_object_info_t& info = _push_info(_p_alloc_object_list);
        void* memory = nullptr;
        try {
            memory = _allocate(sizeof(T));
            ctor(memory);
        } catch (...) {
            if (memory != nullptr) {
                _mempool.free(memory, sizeof(T));
            }
            _pop_info(_p_alloc_object_list);
            throw;
        }
        info.p_object = memory;
        info.destructor = &_s_destroy_and_deallocate<T>;
        return static_cast<T*>(memory);
    }

    // A new record at the front of the list; throws BadAllocException when no block can be had.
    template <typename info_t>
    info_t& _push_info(block_list_node_t<info_t>*& list);
    // Withdraws the newest record of the list (a creation that failed after reserving it).
    template <typename info_t>
    void _pop_info(block_list_node_t<info_t>*& list);
    // Sizeof(T) or any other number of bytes from the allocator; throws BadAllocException.
    void* _allocate(size_t bytes);
    const char* _vprintf(alloc_array_info_t& info, size_t hint, const char* format, va_list ap);
    alloc_array_info_t& _push_raw(size_t bytes);

    syspool _syspool;
    mempool& _mempool;
    block_list_node_t<attach_object_info_t>* _p_attach_object_list;
    block_list_node_t<attach_array_info_t>* _p_attach_array_list;
    block_list_node_t<alloc_object_info_t>* _p_alloc_object_list;
    block_list_node_t<alloc_array_info_t>* _p_alloc_array_list;
};

}  // namespace zsl
