#include "base/iobuf_block.h"

#include <stdlib.h>

#include <new>

#include "base/logging.h"
#include "base/thread_local.h"

namespace base {
namespace iobuf {

void* (*blockmem_allocate)(size_t) = ::malloc;
void (*blockmem_deallocate)(void*) = ::free;

void reset_blockmem_allocate_and_deallocate() {
    blockmem_allocate = ::malloc;
    blockmem_deallocate = ::free;
}

namespace {

std::atomic<int64_t> g_nblock{0};
std::atomic<int64_t> g_blockmem{0};
std::atomic<int64_t> g_newbigview{0};
std::atomic<int64_t> g_num_hit_tls_threshold{0};

// One per thread, constant-initialised so that reaching it costs no call. The head block is the
// thread's shared block; the others wait in line, linked through portal_next.
struct TLSData {
    IOBuf::Block* block_head;
    int num_blocks;
    bool registered;  // remove_tls_block_chain() is registered to run at thread exit
};

thread_local TLSData tls_data = {nullptr, 0, false};

void register_tls_cleanup(TLSData& tls) {
    if (!tls.registered) {
        tls.registered = true;
        thread_atexit(remove_tls_block_chain);
    }
}

}  // namespace

IOBuf::Block* create_block(size_t block_size) {
    if (block_size <= sizeof(IOBuf::Block) || block_size - sizeof(IOBuf::Block) > UINT32_MAX) {
        return nullptr;
    }
    void* mem = blockmem_allocate(block_size);
    if (mem == nullptr) {
        return nullptr;
    }
    g_nblock.fetch_add(1, std::memory_order_relaxed);
    g_blockmem.fetch_add(static_cast<int64_t>(block_size), std::memory_order_relaxed);
    char* payload = static_cast<char*>(mem) + sizeof(IOBuf::Block);
    return new (mem) IOBuf::Block(payload, static_cast<uint32_t>(block_size - sizeof(IOBuf::Block)), 0);
}

IOBuf::Block* create_block() { return create_block(IOBuf::DEFAULT_BLOCK_SIZE); }

IOBuf::Block* create_user_data_block(void* data, uint32_t size, void (*deleter)(void*)) {
    void* mem = blockmem_allocate(sizeof(IOBuf::Block) + sizeof(UserDataExtension));
    if (mem == nullptr) {
        return nullptr;
    }
    IOBuf::Block* b =
        new (mem) IOBuf::Block(static_cast<char*>(data), size, IOBUF_BLOCK_FLAGS_USER_DATA);
    b->size = size;
    UserDataExtension* ext = reinterpret_cast<UserDataExtension*>(b + 1);
    ext->deleter = deleter != nullptr ? deleter : ::free;
    return b;
}

void count_new_bigview() { g_newbigview.fetch_add(1, std::memory_order_relaxed); }

IOBuf::Block* share_tls_block() {
    TLSData& tls = tls_data;
    IOBuf::Block* b = tls.block_head;
    if (b != nullptr && !b->full()) {
        return b;
    }
    if (b == nullptr) {
        register_tls_cleanup(tls);
    }
    while (b != nullptr && b->full()) {
        IOBuf::Block* next = b->portal_next;
        b->portal_next = nullptr;
        b->dec_ref();
        --tls.num_blocks;
        b = next;
    }
    if (b == nullptr) {
        b = create_block();
        if (b != nullptr) {
            ++tls.num_blocks;
        }
    }
    tls.block_head = b;
    return b;
}

IOBuf::Block* acquire_tls_block() {
    TLSData& tls = tls_data;
    IOBuf::Block* b = tls.block_head;
    while (b != nullptr) {
        IOBuf::Block* next = b->portal_next;
        b->portal_next = nullptr;
        --tls.num_blocks;
        tls.block_head = next;
        if (!b->full()) {
            return b;
        }
        b->dec_ref();
        b = next;
    }
    return create_block();
}

void release_tls_block(IOBuf::Block* b) {
    if (b == nullptr) {
        return;
    }
    TLSData& tls = tls_data;
    if (b->full()) {
        b->dec_ref();
    } else if (tls.num_blocks >= IOBuf::MAX_BLOCKS_PER_THREAD) {
        b->dec_ref();
        g_num_hit_tls_threshold.fetch_add(1, std::memory_order_relaxed);
    } else {
        b->portal_next = tls.block_head;
        tls.block_head = b;
        ++tls.num_blocks;
        register_tls_cleanup(tls);
    }
}

void release_tls_block_chain(IOBuf::Block* b) {
    if (b == nullptr) {
        return;
    }
    TLSData& tls = tls_data;
    if (tls.num_blocks >= IOBuf::MAX_BLOCKS_PER_THREAD) {
        int64_t n = 0;
        while (b != nullptr) {
            IOBuf::Block* next = b->portal_next;
            b->portal_next = nullptr;
            b->dec_ref();
            b = next;
            ++n;
        }
        g_num_hit_tls_threshold.fetch_add(n, std::memory_order_relaxed);
        return;
    }
    IOBuf::Block* first = b;
    int n = 0;
    for (;;) {
        // A full block here means a portal or stream lost track of its blocks; it stays in the
        // chain and is dropped by the next share_tls_block().
        CHECK(!b->full());
        ++n;
        if (b->portal_next == nullptr) {
            break;
        }
        b = b->portal_next;
    }
    b->portal_next = tls.block_head;
    tls.block_head = first;
    tls.num_blocks += n;
    register_tls_cleanup(tls);
}

void remove_tls_block_chain() {
    TLSData& tls = tls_data;
    IOBuf::Block* b = tls.block_head;
    // Anything cached after this point (another exit callback appending) registers afresh.
    tls.registered = false;
    if (b == nullptr) {
        return;
    }
    tls.block_head = nullptr;
    int n = 0;
    do {
        IOBuf::Block* next = b->portal_next;
        b->portal_next = nullptr;
        b->dec_ref();
        b = next;
        ++n;
    } while (b != nullptr);
    CHECK_EQ(n, tls.num_blocks);
    tls.num_blocks = 0;
}

IOBuf::Block* get_tls_block_head() { return tls_data.block_head; }
int get_tls_block_count() { return tls_data.num_blocks; }
int block_shared_count(const IOBuf::Block* b) { return b->ref_count(); }
IOBuf::Block* get_portal_next(const IOBuf::Block* b) { return b->portal_next; }
uint32_t block_cap(const IOBuf::Block* b) { return b->cap; }
uint32_t block_size(const IOBuf::Block* b) { return b->size; }

}  // namespace iobuf

void IOBuf::Block::destroy() {
    if (flags & IOBUF_BLOCK_FLAGS_USER_DATA) {
        iobuf::UserDataExtension* ext = reinterpret_cast<iobuf::UserDataExtension*>(this + 1);
        ext->deleter(data);
        this->~Block();
        iobuf::blockmem_deallocate(this);
        return;
    }
    iobuf::g_nblock.fetch_sub(1, std::memory_order_relaxed);
    iobuf::g_blockmem.fetch_sub(static_cast<int64_t>(cap) + sizeof(Block), std::memory_order_relaxed);
    this->~Block();
    iobuf::blockmem_deallocate(this);
}

int64_t IOBuf::block_count() { return iobuf::g_nblock.load(std::memory_order_relaxed); }
int64_t IOBuf::block_memory() { return iobuf::g_blockmem.load(std::memory_order_relaxed); }
int64_t IOBuf::new_bigview_count() { return iobuf::g_newbigview.load(std::memory_order_relaxed); }
int64_t IOBuf::block_count_hit_tls_threshold() {
    return iobuf::g_num_hit_tls_threshold.load(std::memory_order_relaxed);
}

}  // namespace base
