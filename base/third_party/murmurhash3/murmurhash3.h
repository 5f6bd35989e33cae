// MurmurHash3: the three published variants (x86 32-bit, x86 128-bit, x64 128-bit), one-shot and
// streaming.
//
// Results equal the published reference outputs for the same bytes and seed on little-endian
// machines. The 128-bit x86 result is four uint32_t words, the x64 result two uint64_t words, in
// the published order. Every function is reentrant; a streaming context belongs to its caller.

#pragma once

#include <stdint.h>

namespace base {

// The 64-bit finaliser of MurmurHash3: spreads one 64-bit value (a pthread id, an address) over
// all bits, e.g. to pick a bucket.
inline uint64_t fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// The 32-bit finaliser, for 32-bit values (a descriptor number).
inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// One-shot hashes of len bytes at key. out receives 4, 16 and 16 bytes respectively.
void MurmurHash3_x86_32(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x86_128(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x64_128(const void* key, int len, uint32_t seed, void* out);

// Streaming contexts: plain records the caller allocates. h* hold the running state, total_len
// the bytes fed so far, tail the bytes of a block not yet complete and tail_len how many of them
// are valid.
struct MurmurHash3_x86_32_Context {
    uint32_t h1;
    int total_len;
    int tail_len;
    uint8_t tail[4];
};

struct MurmurHash3_x86_128_Context {
    uint32_t h1;
    uint32_t h2;
    uint32_t h3;
    uint32_t h4;
    int total_len;
    int tail_len;
    uint8_t tail[16];
};

struct MurmurHash3_x64_128_Context {
    uint64_t h1;
    uint64_t h2;
    uint64_t total_len;
    int tail_len;
    uint8_t tail[16];
};

// Init starts a stream with seed; Update feeds len more bytes; Final writes the hash of
// everything fed so far without changing the context, so it may be called at any point and
// feeding may go on afterwards. Any split of the input gives the one-shot hash of the whole.
void MurmurHash3_x86_32_Init(MurmurHash3_x86_32_Context* ctx, uint32_t seed);
void MurmurHash3_x86_32_Update(MurmurHash3_x86_32_Context* ctx, const void* data, int len);
void MurmurHash3_x86_32_Final(void* out, const MurmurHash3_x86_32_Context* ctx);

void MurmurHash3_x86_128_Init(MurmurHash3_x86_128_Context* ctx, uint32_t seed);
void MurmurHash3_x86_128_Update(MurmurHash3_x86_128_Context* ctx, const void* data, int len);
void MurmurHash3_x86_128_Final(void* out, const MurmurHash3_x86_128_Context* ctx);

void MurmurHash3_x64_128_Init(MurmurHash3_x64_128_Context* ctx, uint32_t seed);
void MurmurHash3_x64_128_Update(MurmurHash3_x64_128_Context* ctx, const void* data, int len);
void MurmurHash3_x64_128_Final(void* out, const MurmurHash3_x64_128_Context* ctx);

}  // namespace base
