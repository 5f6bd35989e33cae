// zthread::RingBuffer: the lock-free bounded ring of the global-balancer mode, with any number of
// producers and consumers. A consumer that finds nothing in its slot sleeps on the slot's version
// word; a producer that finds its slot still occupied by an earlier lap polls every millisecond.
//
// Tickets: ticket t names slot t & mask in lap L = t >> bits. A slot's version reads 2L while it
// is free for the producer of lap L, 2L+1 while it holds that producer's item, 2L+2 once consumed.

#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "zthread/sys_futex.h"

namespace zthread {

template <typename T>
class RingBuffer {
public:
    RingBuffer() : _slots(nullptr), _slot_mask(0), _slot_bits(0) {}
    ~RingBuffer() { free(_slots); }

    // Allocates a power-of-two number of slots: 2 for a capacity up to 2, else 2^(n+1) where n is
    // the number of halvings that bring the capacity down to 2 or less (4096 gives 4096, 5 gives
    // 4, 6 gives 8). 0, or -1 when memory runs out.
    int init(uint64_t capacity) {
        int halvings = 0;
        while (capacity > 2) {
            capacity >>= 1;
            ++halvings;
        }
        const uint32_t bits = halvings == 0 ? 1 : halvings + 1;
        const uint64_t count = uint64_t(1) << bits;
        void* mem = nullptr;
        if (posix_memalign(&mem, sizeof(Slot), sizeof(Slot) * count) != 0) {
            return -1;
        }
        _slots = static_cast<Slot*>(mem);
        for (uint64_t i = 0; i < count; ++i) {
            new (&_slots[i]) Slot();
        }
        _slot_mask = count - 1;
        _slot_bits = bits;
        return 0;
    }

    // Blocks (1 ms polls) while the ticket's slot still belongs to an earlier lap.
    void push(const T& x) {
        const uint64_t t = _next_push_index.fetch_add(1, std::memory_order_relaxed);
        Slot& slot = _slots[t & _slot_mask];
        const uint32_t v = free_version(t);
        while (version_before(slot.version.load(std::memory_order_acquire), v)) {
            usleep(1000);
        }
        fill(slot, x, v);
    }

    // false (tickets unchanged) when the next slot is not free.
    bool try_push(const T& x) {
        uint64_t t = _next_push_index.load(std::memory_order_relaxed);
        while (true) {
            Slot& slot = _slots[t & _slot_mask];
            if (version_before(slot.version.load(std::memory_order_acquire), free_version(t))) {
                return false;
            }
            if (_next_push_index.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
                fill(slot, x, free_version(t));
                return true;
            }
        }
    }

    // Only while no other thread pushes into this ring and no consumer sleeps in pop on it.
    bool try_push_single_producer_no_waiter(const T& x) {
        const uint64_t t = _next_push_index.load(std::memory_order_relaxed);
        Slot& slot = _slots[t & _slot_mask];
        const uint32_t v = free_version(t);
        if (version_before(slot.version.load(std::memory_order_acquire), v)) {
            return false;
        }
        _next_push_index.store(t + 1, std::memory_order_relaxed);
        slot.data.store(x, std::memory_order_relaxed);
        slot.version.store(v + 1, std::memory_order_release);
        return true;
    }

    // Blocks until the item of the taken ticket arrives.
    void pop(T* x) {
        const uint64_t t = _next_pop_index.fetch_add(1, std::memory_order_relaxed);
        Slot& slot = _slots[t & _slot_mask];
        const uint32_t e = free_version(t) + 1;
        uint32_t version = slot.version.load(std::memory_order_acquire);
        while (version != e) {
            if (version + 1 != e) {
                // An earlier lap still occupies the slot.
                usleep(1000);
            } else {
                slot.pop_wait_version.exchange(e, std::memory_order_seq_cst);
                futex_wait_private(&slot.version, static_cast<int>(e - 1), nullptr);
            }
            version = slot.version.load(std::memory_order_acquire);
        }
        *x = slot.data.load(std::memory_order_relaxed);
        slot.version.store(e + 1, std::memory_order_release);
    }

    // false (tickets unchanged) when empty.
    bool try_pop(T* x) {
        uint64_t t = _next_pop_index.load(std::memory_order_relaxed);
        while (true) {
            Slot& slot = _slots[t & _slot_mask];
            const uint32_t e = free_version(t) + 1;
            if (version_before(slot.version.load(std::memory_order_acquire), e)) {
                return false;
            }
            if (_next_pop_index.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
                *x = slot.data.load(std::memory_order_relaxed);
                slot.version.store(e + 1, std::memory_order_release);
                return true;
            }
        }
    }

    uint64_t size() const {
        const uint64_t push = _next_push_index.load(std::memory_order_relaxed);
        const uint64_t pop = _next_pop_index.load(std::memory_order_relaxed);
        return pop < push ? push - pop : 0;
    }

    uint64_t capacity() const { return _slots == nullptr ? 0 : _slot_mask + 1; }

private:
    RingBuffer(const RingBuffer&) = delete;
    void operator=(const RingBuffer&) = delete;

    struct alignas(128) Slot {
        std::atomic<T> data{T()};
        std::atomic<uint32_t> version{0};
        // The version a consumer sleeping in pop waits for.
        std::atomic<uint32_t> pop_wait_version{0};
    };

    uint32_t free_version(uint64_t ticket) const {
        return static_cast<uint32_t>((ticket >> _slot_bits) * 2);
    }

    // Versions are compared as a wrapping 32-bit sequence.
    static bool version_before(uint32_t version, uint32_t target) {
        return static_cast<int32_t>(version - target) < 0;
    }

    void fill(Slot& slot, const T& x, uint32_t v) {
        slot.data.store(x, std::memory_order_release);
        slot.version.exchange(v + 1, std::memory_order_seq_cst);
        if (slot.pop_wait_version.load(std::memory_order_seq_cst) == v + 1) {
            futex_wake_private(&slot.version, 1);
        }
    }

    Slot* _slots;
    uint64_t _slot_mask;
    uint32_t _slot_bits;
    alignas(64) std::atomic<uint64_t> _next_push_index{0};
    alignas(64) std::atomic<uint64_t> _next_pop_index{0};
};

}  // namespace zthread
