#include "base/third_party/murmurhash3/murmurhash3.h"

#include <string.h>

// The one-shot functions are the streaming ones fed in one piece: a stream whose tail is empty
// mixes whole blocks straight from the caller's bytes, so nothing is copied twice.

namespace base {
namespace {

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// ---- x86, 32-bit result ----

const uint32_t kX86_32_C1 = 0xcc9e2d51;
const uint32_t kX86_32_C2 = 0x1b873593;

inline uint32_t x86_32_mix_k1(uint32_t k1) {
    k1 *= kX86_32_C1;
    k1 = rotl32(k1, 15);
    return k1 * kX86_32_C2;
}

inline void x86_32_block(uint32_t* h1, const uint8_t* block) {
    *h1 ^= x86_32_mix_k1(load32(block));
    *h1 = rotl32(*h1, 13);
    *h1 = *h1 * 5 + 0xe6546b64;
}

// ---- x86, 128-bit result ----

const uint32_t kX86_128_C1 = 0x239b961b;
const uint32_t kX86_128_C2 = 0xab0e9789;
const uint32_t kX86_128_C3 = 0x38b34ae5;
const uint32_t kX86_128_C4 = 0xa1e38b93;

inline uint32_t x86_128_mix_k1(uint32_t k) {
    k *= kX86_128_C1;
    k = rotl32(k, 15);
    return k * kX86_128_C2;
}
inline uint32_t x86_128_mix_k2(uint32_t k) {
    k *= kX86_128_C2;
    k = rotl32(k, 16);
    return k * kX86_128_C3;
}
inline uint32_t x86_128_mix_k3(uint32_t k) {
    k *= kX86_128_C3;
    k = rotl32(k, 17);
    return k * kX86_128_C4;
}
inline uint32_t x86_128_mix_k4(uint32_t k) {
    k *= kX86_128_C4;
    k = rotl32(k, 18);
    return k * kX86_128_C1;
}

inline void x86_128_block(uint32_t h[4], const uint8_t* block) {
    uint32_t& h1 = h[0];
    uint32_t& h2 = h[1];
    uint32_t& h3 = h[2];
    uint32_t& h4 = h[3];
    h1 ^= x86_128_mix_k1(load32(block));
    h1 = rotl32(h1, 19);
    h1 += h2;
    h1 = h1 * 5 + 0x561ccd1b;
    h2 ^= x86_128_mix_k2(load32(block + 4));
    h2 = rotl32(h2, 17);
    h2 += h3;
    h2 = h2 * 5 + 0x0bcaa747;
    h3 ^= x86_128_mix_k3(load32(block + 8));
    h3 = rotl32(h3, 15);
    h3 += h4;
    h3 = h3 * 5 + 0x96cd1c35;
    h4 ^= x86_128_mix_k4(load32(block + 12));
    h4 = rotl32(h4, 13);
    h4 += h1;
    h4 = h4 * 5 + 0x32ac3b17;
}

// Little-endian value of the bytes [begin, end) of tail, the first byte lowest.
inline uint64_t tail_word(const uint8_t* tail, int begin, int end) {
    uint64_t v = 0;
    for (int i = end - 1; i >= begin; --i) {
        v = (v << 8) | tail[i];
    }
    return v;
}

// ---- x64, 128-bit result ----

const uint64_t kX64_128_C1 = 0x87c37b91114253d5ULL;
const uint64_t kX64_128_C2 = 0x4cf5ad432745937fULL;

inline uint64_t x64_128_mix_k1(uint64_t k) {
    k *= kX64_128_C1;
    k = rotl64(k, 31);
    return k * kX64_128_C2;
}
inline uint64_t x64_128_mix_k2(uint64_t k) {
    k *= kX64_128_C2;
    k = rotl64(k, 33);
    return k * kX64_128_C1;
}

inline void x64_128_block(uint64_t* h1, uint64_t* h2, const uint8_t* block) {
    *h1 ^= x64_128_mix_k1(load64(block));
    *h1 = rotl64(*h1, 27);
    *h1 += *h2;
    *h1 = *h1 * 5 + 0x52dce729;
    *h2 ^= x64_128_mix_k2(load64(block + 8));
    *h2 = rotl64(*h2, 31);
    *h2 += *h1;
    *h2 = *h2 * 5 + 0x38495ab5;
}

// Feeds len bytes into a stream of BLOCK-byte blocks: completes a pending tail, mixes whole blocks
// from the input in place and keeps the rest as the new tail. block(p) mixes one block.
template <int BLOCK, typename Context, typename MixBlock>
void stream_update(Context* ctx, const void* data, int len, MixBlock block) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len <= 0) {
        return;
    }
    if (ctx->tail_len > 0) {
        int n = BLOCK - ctx->tail_len;
        if (n > len) {
            n = len;
        }
        memcpy(ctx->tail + ctx->tail_len, p, n);
        ctx->tail_len += n;
        ctx->total_len += n;
        p += n;
        len -= n;
        if (ctx->tail_len < BLOCK) {
            return;
        }
        block(ctx->tail);
        ctx->tail_len = 0;
    }
    const int nblocks = len / BLOCK;
    for (int i = 0; i < nblocks; ++i) {
        block(p + i * BLOCK);
    }
    const int rest = len - nblocks * BLOCK;
    memcpy(ctx->tail, p + nblocks * BLOCK, rest);
    ctx->tail_len = rest;
    ctx->total_len += len;
}

}  // namespace

void MurmurHash3_x86_32_Init(MurmurHash3_x86_32_Context* ctx, uint32_t seed) {
    ctx->h1 = seed;
    ctx->total_len = 0;
    ctx->tail_len = 0;
}

void MurmurHash3_x86_32_Update(MurmurHash3_x86_32_Context* ctx, const void* data, int len) {
    uint32_t h1 = ctx->h1;
    stream_update<4>(ctx, data, len, [&h1](const uint8_t* b) { x86_32_block(&h1, b); });
    ctx->h1 = h1;
}

void MurmurHash3_x86_32_Final(void* out, const MurmurHash3_x86_32_Context* ctx) {
    uint32_t h1 = ctx->h1;
    if (ctx->tail_len > 0) {
        h1 ^= x86_32_mix_k1(static_cast<uint32_t>(tail_word(ctx->tail, 0, ctx->tail_len)));
    }
    h1 ^= static_cast<uint32_t>(ctx->total_len);
    h1 = fmix32(h1);
    memcpy(out, &h1, sizeof(h1));
}

void MurmurHash3_x86_128_Init(MurmurHash3_x86_128_Context* ctx, uint32_t seed) {
    ctx->h1 = seed;
    ctx->h2 = seed;
    ctx->h3 = seed;
    ctx->h4 = seed;
    ctx->total_len = 0;
    ctx->tail_len = 0;
}

void MurmurHash3_x86_128_Update(MurmurHash3_x86_128_Context* ctx, const void* data, int len) {
    uint32_t h[4] = {ctx->h1, ctx->h2, ctx->h3, ctx->h4};
    stream_update<16>(ctx, data, len, [&h](const uint8_t* b) { x86_128_block(h, b); });
    ctx->h1 = h[0];
    ctx->h2 = h[1];
    ctx->h3 = h[2];
    ctx->h4 = h[3];
}

void MurmurHash3_x86_128_Final(void* out, const MurmurHash3_x86_128_Context* ctx) {
    uint32_t h1 = ctx->h1;
    uint32_t h2 = ctx->h2;
    uint32_t h3 = ctx->h3;
    uint32_t h4 = ctx->h4;
    const int n = ctx->tail_len;
    const uint8_t* tail = ctx->tail;
    if (n > 12) {
        h4 ^= x86_128_mix_k4(static_cast<uint32_t>(tail_word(tail, 12, n)));
    }
    if (n > 8) {
        h3 ^= x86_128_mix_k3(static_cast<uint32_t>(tail_word(tail, 8, n < 12 ? n : 12)));
    }
    if (n > 4) {
        h2 ^= x86_128_mix_k2(static_cast<uint32_t>(tail_word(tail, 4, n < 8 ? n : 8)));
    }
    if (n > 0) {
        h1 ^= x86_128_mix_k1(static_cast<uint32_t>(tail_word(tail, 0, n < 4 ? n : 4)));
    }
    const uint32_t len = static_cast<uint32_t>(ctx->total_len);
    h1 ^= len;
    h2 ^= len;
    h3 ^= len;
    h4 ^= len;
    h1 += h2;
    h1 += h3;
    h1 += h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;
    h1 = fmix32(h1);
    h2 = fmix32(h2);
    h3 = fmix32(h3);
    h4 = fmix32(h4);
    h1 += h2;
    h1 += h3;
    h1 += h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;
    const uint32_t result[4] = {h1, h2, h3, h4};
    memcpy(out, result, sizeof(result));
}

void MurmurHash3_x64_128_Init(MurmurHash3_x64_128_Context* ctx, uint32_t seed) {
    ctx->h1 = seed;
    ctx->h2 = seed;
    ctx->total_len = 0;
    ctx->tail_len = 0;
}

void MurmurHash3_x64_128_Update(MurmurHash3_x64_128_Context* ctx, const void* data, int len) {
    uint64_t h1 = ctx->h1;
    uint64_t h2 = ctx->h2;
    stream_update<16>(ctx, data, len, [&h1, &h2](const uint8_t* b) { x64_128_block(&h1, &h2, b); });
    ctx->h1 = h1;
    ctx->h2 = h2;
}

void MurmurHash3_x64_128_Final(void* out, const MurmurHash3_x64_128_Context* ctx) {
    uint64_t h1 = ctx->h1;
    uint64_t h2 = ctx->h2;
    const int n = ctx->tail_len;
    if (n > 8) {
        h2 ^= x64_128_mix_k2(tail_word(ctx->tail, 8, n));
    }
    if (n > 0) {
        h1 ^= x64_128_mix_k1(tail_word(ctx->tail, 0, n < 8 ? n : 8));
    }
    h1 ^= ctx->total_len;
    h2 ^= ctx->total_len;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    const uint64_t result[2] = {h1, h2};
    memcpy(out, result, sizeof(result));
}

void MurmurHash3_x86_32(const void* key, int len, uint32_t seed, void* out) {
    MurmurHash3_x86_32_Context ctx;
    MurmurHash3_x86_32_Init(&ctx, seed);
    MurmurHash3_x86_32_Update(&ctx, key, len);
    MurmurHash3_x86_32_Final(out, &ctx);
}

void MurmurHash3_x86_128(const void* key, int len, uint32_t seed, void* out) {
    MurmurHash3_x86_128_Context ctx;
    MurmurHash3_x86_128_Init(&ctx, seed);
    MurmurHash3_x86_128_Update(&ctx, key, len);
    MurmurHash3_x86_128_Final(out, &ctx);
}

void MurmurHash3_x64_128(const void* key, int len, uint32_t seed, void* out) {
    MurmurHash3_x64_128_Context ctx;
    MurmurHash3_x64_128_Init(&ctx, seed);
    MurmurHash3_x64_128_Update(&ctx, key, len);
    MurmurHash3_x64_128_Final(out, &ctx);
}

}  // namespace base
