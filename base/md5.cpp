#include "base/md5.h"

#include <stdint.h>
#include <string.h>

namespace base {
namespace {

// The layout behind MD5Context.
struct Context {
    uint32_t buf[4];   // state words A, B, C, D
    uint32_t bits[2];  // message length in bits, low word first
    uint8_t in[64];    // block being filled
};

static_assert(sizeof(Context) == sizeof(MD5Context), "MD5Context must hold the running state");

// The running state lives in a caller's char array; every access goes through memcpy so the
// array needs no particular alignment.
inline Context load(const MD5Context* context) {
    Context ctx;
    memcpy(&ctx, context, sizeof(ctx));
    return ctx;
}

inline void store(const Context& ctx, MD5Context* context) { memcpy(context, &ctx, sizeof(ctx)); }

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) { return F1(z, x, y); }
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t F4(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

#define MD5STEP(f, w, x, y, z, data, s) \
    (w += f(x, y, z) + (data), w = rotl(w, s) + x)

// Mixes one 64-byte block into the state words.
void transform(uint32_t buf[4], const uint8_t block[64]) {
    uint32_t in[16];
    for (int i = 0; i < 16; ++i) {
        const uint8_t* p = block + 4 * i;
        in[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    uint32_t a = buf[0];
    uint32_t b = buf[1];
    uint32_t c = buf[2];
    uint32_t d = buf[3];

    MD5STEP(F1, a, b, c, d, in[0] + 0xd76aa478, 7);
    MD5STEP(F1, d, a, b, c, in[1] + 0xe8c7b756, 12);
    MD5STEP(F1, c, d, a, b, in[2] + 0x242070db, 17);
    MD5STEP(F1, b, c, d, a, in[3] + 0xc1bdceee, 22);
    MD5STEP(F1, a, b, c, d, in[4] + 0xf57c0faf, 7);
    MD5STEP(F1, d, a, b, c, in[5] + 0x4787c62a, 12);
    MD5STEP(F1, c, d, a, b, in[6] + 0xa8304613, 17);
    MD5STEP(F1, b, c, d, a, in[7] + 0xfd469501, 22);
    MD5STEP(F1, a, b, c, d, in[8] + 0x698098d8, 7);
    MD5STEP(F1, d, a, b, c, in[9] + 0x8b44f7af, 12);
    MD5STEP(F1, c, d, a, b, in[10] + 0xffff5bb1, 17);
    MD5STEP(F1, b, c, d, a, in[11] + 0x895cd7be, 22);
    MD5STEP(F1, a, b, c, d, in[12] + 0x6b901122, 7);
    MD5STEP(F1, d, a, b, c, in[13] + 0xfd987193, 12);
    MD5STEP(F1, c, d, a, b, in[14] + 0xa679438e, 17);
    MD5STEP(F1, b, c, d, a, in[15] + 0x49b40821, 22);

    MD5STEP(F2, a, b, c, d, in[1] + 0xf61e2562, 5);
    MD5STEP(F2, d, a, b, c, in[6] + 0xc040b340, 9);
    MD5STEP(F2, c, d, a, b, in[11] + 0x265e5a51, 14);
    MD5STEP(F2, b, c, d, a, in[0] + 0xe9b6c7aa, 20);
    MD5STEP(F2, a, b, c, d, in[5] + 0xd62f105d, 5);
    MD5STEP(F2, d, a, b, c, in[10] + 0x02441453, 9);
    MD5STEP(F2, c, d, a, b, in[15] + 0xd8a1e681, 14);
    MD5STEP(F2, b, c, d, a, in[4] + 0xe7d3fbc8, 20);
    MD5STEP(F2, a, b, c, d, in[9] + 0x21e1cde6, 5);
    MD5STEP(F2, d, a, b, c, in[14] + 0xc33707d6, 9);
    MD5STEP(F2, c, d, a, b, in[3] + 0xf4d50d87, 14);
    MD5STEP(F2, b, c, d, a, in[8] + 0x455a14ed, 20);
    MD5STEP(F2, a, b, c, d, in[13] + 0xa9e3e905, 5);
    MD5STEP(F2, d, a, b, c, in[2] + 0xfcefa3f8, 9);
    MD5STEP(F2, c, d, a, b, in[7] + 0x676f02d9, 14);
    MD5STEP(F2, b, c, d, a, in[12] + 0x8d2a4c8a, 20);

    MD5STEP(F3, a, b, c, d, in[5] + 0xfffa3942, 4);
    MD5STEP(F3, d, a, b, c, in[8] + 0x8771f681, 11);
    MD5STEP(F3, c, d, a, b, in[11] + 0x6d9d6122, 16);
    MD5STEP(F3, b, c, d, a, in[14] + 0xfde5380c, 23);
    MD5STEP(F3, a, b, c, d, in[1] + 0xa4beea44, 4);
    MD5STEP(F3, d, a, b, c, in[4] + 0x4bdecfa9, 11);
    MD5STEP(F3, c, d, a, b, in[7] + 0xf6bb4b60, 16);
    MD5STEP(F3, b, c, d, a, in[10] + 0xbebfbc70, 23);
    MD5STEP(F3, a, b, c, d, in[13] + 0x289b7ec6, 4);
    MD5STEP(F3, d, a, b, c, in[0] + 0xeaa127fa, 11);
    MD5STEP(F3, c, d, a, b, in[3] + 0xd4ef3085, 16);
    MD5STEP(F3, b, c, d, a, in[6] + 0x04881d05, 23);
    MD5STEP(F3, a, b, c, d, in[9] + 0xd9d4d039, 4);
    MD5STEP(F3, d, a, b, c, in[12] + 0xe6db99e5, 11);
    MD5STEP(F3, c, d, a, b, in[15] + 0x1fa27cf8, 16);
    MD5STEP(F3, b, c, d, a, in[2] + 0xc4ac5665, 23);

    MD5STEP(F4, a, b, c, d, in[0] + 0xf4292244, 6);
    MD5STEP(F4, d, a, b, c, in[7] + 0x432aff97, 10);
    MD5STEP(F4, c, d, a, b, in[14] + 0xab9423a7, 15);
    MD5STEP(F4, b, c, d, a, in[5] + 0xfc93a039, 21);
    MD5STEP(F4, a, b, c, d, in[12] + 0x655b59c3, 6);
    MD5STEP(F4, d, a, b, c, in[3] + 0x8f0ccc92, 10);
    MD5STEP(F4, c, d, a, b, in[10] + 0xffeff47d, 15);
    MD5STEP(F4, b, c, d, a, in[1] + 0x85845dd1, 21);
    MD5STEP(F4, a, b, c, d, in[8] + 0x6fa87e4f, 6);
    MD5STEP(F4, d, a, b, c, in[15] + 0xfe2ce6e0, 10);
    MD5STEP(F4, c, d, a, b, in[6] + 0xa3014314, 15);
    MD5STEP(F4, b, c, d, a, in[13] + 0x4e0811a1, 21);
    MD5STEP(F4, a, b, c, d, in[4] + 0xf7537e82, 6);
    MD5STEP(F4, d, a, b, c, in[11] + 0xbd3af235, 10);
    MD5STEP(F4, c, d, a, b, in[2] + 0x2ad7d2bb, 15);
    MD5STEP(F4, b, c, d, a, in[9] + 0xeb86d391, 21);

    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

#undef MD5STEP

void update(Context* ctx, const uint8_t* data, size_t len) {
    // Bytes already waiting in ctx->in, from the old bit count.
    const size_t waiting = (ctx->bits[0] >> 3) & 0x3f;
    const uint64_t bits = (uint64_t(ctx->bits[1]) << 32 | ctx->bits[0]) + (uint64_t(len) << 3);
    ctx->bits[0] = static_cast<uint32_t>(bits);
    ctx->bits[1] = static_cast<uint32_t>(bits >> 32);

    if (waiting != 0) {
        const size_t room = 64 - waiting;
        if (len < room) {
            memcpy(ctx->in + waiting, data, len);
            return;
        }
        memcpy(ctx->in + waiting, data, room);
        transform(ctx->buf, ctx->in);
        data += room;
        len -= room;
    }
    for (; len >= 64; data += 64, len -= 64) {
        transform(ctx->buf, data);
    }
    memcpy(ctx->in, data, len);
}

void finish(Context* ctx, MD5Digest* digest) {
    const size_t waiting = (ctx->bits[0] >> 3) & 0x3f;
    uint8_t* p = ctx->in + waiting;
    *p++ = 0x80;
    size_t room = 64 - 1 - waiting;
    if (room < 8) {
        memset(p, 0, room);
        transform(ctx->buf, ctx->in);
        memset(ctx->in, 0, 56);
    } else {
        memset(p, 0, room - 8);
    }
    for (int i = 0; i < 4; ++i) {
        ctx->in[56 + i] = static_cast<uint8_t>(ctx->bits[0] >> (8 * i));
        ctx->in[60 + i] = static_cast<uint8_t>(ctx->bits[1] >> (8 * i));
    }
    transform(ctx->buf, ctx->in);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest->a[4 * i + j] = static_cast<unsigned char>(ctx->buf[i] >> (8 * j));
        }
    }
}

}  // namespace

void MD5Init(MD5Context* context) {
    Context ctx;
    ctx.buf[0] = 0x67452301;
    ctx.buf[1] = 0xefcdab89;
    ctx.buf[2] = 0x98badcfe;
    ctx.buf[3] = 0x10325476;
    ctx.bits[0] = 0;
    ctx.bits[1] = 0;
    memset(ctx.in, 0, sizeof(ctx.in));
    store(ctx, context);
}

void MD5Update(MD5Context* context, const StringPiece& data) {
    Context ctx = load(context);
    update(&ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    store(ctx, context);
}

void MD5Final(MD5Digest* digest, MD5Context* context) {
    Context ctx = load(context);
    finish(&ctx, digest);
    memset(context, 0, sizeof(*context));
}

void MD5IntermediateFinal(MD5Digest* digest, const MD5Context* context) {
    Context ctx = load(context);
    finish(&ctx, digest);
}

void MD5Sum(const void* data, size_t length, MD5Digest* digest) {
    Context ctx;
    MD5Init(reinterpret_cast<MD5Context*>(&ctx));
    update(&ctx, static_cast<const uint8_t*>(data), length);
    finish(&ctx, digest);
}

std::string MD5DigestToBase16(const MD5Digest& digest) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string text(32, '\0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHexDigits[digest.a[i] >> 4];
        text[2 * i + 1] = kHexDigits[digest.a[i] & 0x0f];
    }
    return text;
}

std::string MD5String(const StringPiece& str) {
    MD5Digest digest;
    MD5Sum(str.data(), str.size(), &digest);
    return MD5DigestToBase16(digest);
}

}  // namespace base
