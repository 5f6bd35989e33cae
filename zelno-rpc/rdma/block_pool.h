// The registered block pool of the RDMA transport: a few large memory regions, each registered with
// the device once through a callback, cut into blocks of three sizes (8 KiB default, 64 KiB large,
// 2 MiB huge; sizes include the 32-byte IOBuf block header). After the RDMA set-up every IOBuf
// block comes from here, so any buffer the framework builds can be handed to the device as is.
//
// Idle blocks of each size live in several buckets, each under its own mutex; an allocation picks a
// bucket at random, a release goes to the bucket of the block's address. Default blocks are also
// cached per thread without locks (refilled in batches, spilled in halves, returned at thread
// exit). The pool grows by one region of the requested size class when a bucket runs dry, up to
// rdma_memory_pool_max_regions regions; regions are never freed while the pool lives.
//
// Thread safety: every function may be called from any thread, except InitBlockPool and
// DestroyBlockPool, which must not race with anything else.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>

namespace zelno {
namespace rpc {
namespace rdma {

const size_t BYTES_IN_MB = 1048576;

enum BlockType { BLOCK_DEFAULT = 0, BLOCK_LARGE = 1, BLOCK_HUGE = 2, BLOCK_SIZE_COUNT = 3 };

const int RDMA_MEMORY_POOL_MIN_REGIONS = 1;
const int RDMA_MEMORY_POOL_MAX_REGIONS = 16;
const int RDMA_MEMORY_POOL_MIN_SIZE = 32;  // MB
const int RDMA_MEMORY_POOL_MAX_SIZE = 1048576;  // MB
const int RDMA_MEMORY_POOL_MIN_BUCKETS = 1;
const int RDMA_MEMORY_POOL_MAX_BUCKETS = 16;

// Registers a new region [start, start + size) and returns its id (the local key of the memory
// region), 0 on failure.
typedef uint32_t (*Callback)(void* start, size_t size);

// Initialises the pool with one region of default blocks of rdma_memory_pool_initial_size_mb.
// Returns the region's start, or null with errno (EINVAL: null callback, second initialisation,
// a pool flag out of range; ENOMEM or the callback's failure otherwise).
void* InitBlockPool(Callback cb);

// A block of the smallest size class that holds `size` bytes (1 to 2 MiB). Null with errno EINVAL
// for a size out of range, ENOMEM when every bucket of the class is empty and the pool cannot grow.
void* AllocBlock(size_t size);

// Gives back a block from AllocBlock. 0, or -1 with errno: EINVAL for null, ERANGE for an address
// outside every region, ENOMEM when no bookkeeping node could be had (the block is then lost to the
// pool, and the failure is logged).
int DeallocBlock(void* buf);

// Moves the calling thread's cached blocks back to the shared buckets. Runs at thread exit.
void RecycleAll();

// Frees every region and returns the pool to its uninitialised state. Regions are not
// deregistered here: the owner of the callback does that.
void DestroyBlockPool();

// Writes the regions, the idle bytes of every bucket and the per-thread caches.
void DumpMemoryPoolInfo(std::ostream& os);

// The id of the region that contains `buf`; 0 when none (errno EINVAL for null). Lock-free.
uint32_t GetRegionId(const void* buf);
// The block type of the region that contains `buf`; -1 when none (errno EINVAL for null).
int GetBlockType(const void* buf);
size_t GetBlockSize(int type);
// Idle bytes on the bucket lists of `type` (walks them without locks: a diagnostic only).
size_t GetGlobalLen(int type);
size_t GetRegionNum();

}  // namespace rdma
}  // namespace rpc
}  // namespace zelno
