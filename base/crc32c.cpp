#include "base/crc32c.h"

#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace base {
namespace crc32c {
namespace {

// The Castagnoli polynomial, bit-reflected.
constexpr uint32_t kPolynomial = 0x82F63B78u;

// tables[0] is the byte-wise table; tables[k][b] is the CRC of byte b followed by k zero bytes,
// which lets one round fold four bytes at once (slicing by 4).
struct Tables {
    uint32_t entry[4][256];

    constexpr Tables() : entry() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t crc = b;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
            }
            entry[0][b] = crc;
        }
        for (uint32_t b = 0; b < 256; ++b) {
            for (int k = 1; k < 4; ++k) {
                uint32_t previous = entry[k - 1][b];
                entry[k][b] = (previous >> 8) ^ entry[0][previous & 0xFF];
            }
        }
    }
};

constexpr Tables kTables;

inline uint32_t StepByte(uint32_t crc, uint8_t byte) {
    return kTables.entry[0][(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

inline uint32_t LoadWord32(const uint8_t* p) {
    uint32_t word;
    memcpy(&word, p, sizeof(word));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    return word;
}

inline uint32_t StepWord32(uint32_t crc, const uint8_t* p) {
    uint32_t c = crc ^ LoadWord32(p);
    return kTables.entry[3][c & 0xFF] ^ kTables.entry[2][(c >> 8) & 0xFF] ^
           kTables.entry[1][(c >> 16) & 0xFF] ^ kTables.entry[0][c >> 24];
}

// Bytes to consume one at a time before p is 16-byte aligned, or all of them when the data ends
// first.
inline size_t LeadingBytes(const uint8_t* p, size_t n) {
    size_t to_alignment = (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
    return to_alignment < n ? to_alignment : n;
}

#if defined(__x86_64__)
// The CRC32 instruction takes three cycles but can start one per cycle, so long inputs run as three
// independent lanes of kLaneBytes each, joined by shifting the earlier lanes' registers over the
// later lanes' length (the register update is linear in the register).
constexpr size_t kLaneBytes = 256;

// shift[k][b]: the register reached from (b << 8k) after kLaneBytes zero bytes.
struct LaneShiftTables {
    uint32_t entry[4][256];

    constexpr LaneShiftTables() : entry() {
        for (int k = 0; k < 4; ++k) {
            for (uint32_t b = 0; b < 256; ++b) {
                uint32_t crc = b << (8 * k);
                for (size_t i = 0; i < kLaneBytes; ++i) {
                    crc = kTables.entry[0][crc & 0xFF] ^ (crc >> 8);
                }
                entry[k][b] = crc;
            }
        }
    }
};

constexpr LaneShiftTables kLaneShift;

inline uint32_t ShiftOverLane(uint32_t crc) {
    return kLaneShift.entry[0][crc & 0xFF] ^ kLaneShift.entry[1][(crc >> 8) & 0xFF] ^
           kLaneShift.entry[2][(crc >> 16) & 0xFF] ^ kLaneShift.entry[3][crc >> 24];
}

__attribute__((target("sse4.2"))) inline uint64_t Crc16Bytes(uint64_t crc, const uint8_t* p) {
    uint64_t first;
    uint64_t second;
    memcpy(&first, p, 8);
    memcpy(&second, p + 8, 8);
    crc = _mm_crc32_u64(crc, first);
    return _mm_crc32_u64(crc, second);
}

__attribute__((target("sse4.2"))) uint32_t ExtendHardwareImpl(uint32_t crc, const char* data,
                                                               size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* end = p + n;
    uint32_t c = ~crc;
    for (size_t lead = LeadingBytes(p, n); lead > 0; --lead) {
        c = StepByte(c, *p++);
    }
    uint64_t wide = c;
    while (static_cast<size_t>(end - p) >= 3 * kLaneBytes) {
        uint64_t lane1 = 0;
        uint64_t lane2 = 0;
        for (size_t i = 0; i < kLaneBytes; i += 16) {
            wide = Crc16Bytes(wide, p + i);
            lane1 = Crc16Bytes(lane1, p + kLaneBytes + i);
            lane2 = Crc16Bytes(lane2, p + 2 * kLaneBytes + i);
        }
        uint32_t joined = ShiftOverLane(static_cast<uint32_t>(wide)) ^ static_cast<uint32_t>(lane1);
        wide = ShiftOverLane(joined) ^ static_cast<uint32_t>(lane2);
        p += 3 * kLaneBytes;
    }
    while (end - p >= 16) {
        wide = Crc16Bytes(wide, p);
        p += 16;
    }
    while (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, 8);
        wide = _mm_crc32_u64(wide, word);
        p += 8;
    }
    c = static_cast<uint32_t>(wide);
    while (p != end) {
        c = StepByte(c, *p++);
    }
    return ~c;
}

// ---- Folding with carry-less multiplication ----
//
// A 16-byte block B, loaded little-endian, holds the polynomial whose x^127 is its first bit (the
// reflected order of this CRC). The CRC of a message is its polynomial times x^32 modulo P. Moving
// a block D bits further on multiplies it by x^D, and modulo P that is two 64 x 32-bit carry-less
// products, one per half, whose sum is again a 16-byte block: so blocks far apart are folded onto
// later blocks, 64 at a time in four 512-bit registers, until one block is left. Its CRC (with a
// zero register) is then what the CRC32 instruction computes over its 16 bytes.

// x^n modulo P in plain bit order (bit i holds x^i).
constexpr uint64_t XPowerModP(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r >> 32) & 1) {
            r ^= (uint64_t(1) << 32) | 0x1EDC6F41u;
        }
    }
    return r;
}

// The 64-bit reflected form: x^i at bit 63 - i.
constexpr uint64_t Reflect64(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
        if ((v >> i) & 1) {
            r |= uint64_t(1) << (63 - i);
        }
    }
    return r;
}

// Multipliers that move a block by distance_bits: for the low half (the block's x^127..x^64) and
// for the high half. A reflected carry-less product of two 64-bit values comes out one place
// short, hence the exponents one below distance + 64 and distance.
struct FoldConstants {
    uint64_t low;
    uint64_t high;
};

constexpr FoldConstants FoldBy(unsigned distance_bits) {
    return {Reflect64(XPowerModP(distance_bits + 63)), Reflect64(XPowerModP(distance_bits - 1))};
}

constexpr FoldConstants kFold2048 = FoldBy(2048);
constexpr FoldConstants kFold1536 = FoldBy(1536);
constexpr FoldConstants kFold1024 = FoldBy(1024);
constexpr FoldConstants kFold512 = FoldBy(512);
constexpr FoldConstants kFold384 = FoldBy(384);
constexpr FoldConstants kFold256 = FoldBy(256);
constexpr FoldConstants kFold128 = FoldBy(128);

// Below this the set-up and final reduction cost more than the three CRC32 lanes.
constexpr size_t kFoldingMinBytes = 512;

#define TOVRA_FOLDING_TARGET __attribute__((target("sse4.2,pclmul,avx512f,avx512vl,vpclmulqdq")))

TOVRA_FOLDING_TARGET inline __m512i FoldingMultipliers(FoldConstants k) {
    const long long low = static_cast<long long>(k.low);
    const long long high = static_cast<long long>(k.high);
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// Each 128-bit lane of x moved forward by the multipliers' distance and added to the same lane of
// next.
TOVRA_FOLDING_TARGET inline __m512i Fold512(__m512i x, __m512i multipliers, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, multipliers, 0x00),
                                     _mm512_clmulepi64_epi128(x, multipliers, 0x11), next, 0x96);
}

TOVRA_FOLDING_TARGET inline __m128i Fold128(__m128i x, __m128i multipliers, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, multipliers, 0x00),
                                       _mm_clmulepi64_si128(x, multipliers, 0x11)),
                         next);
}

TOVRA_FOLDING_TARGET uint32_t ExtendFoldingImpl(uint32_t crc, const char* data, size_t n) {
    if (n < kFoldingMinBytes) {
        return ExtendHardwareImpl(crc, data, n);
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* const end = p + n;
    // The incoming register enters as the first 32 bits of the message.
    const __m512i initial = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, ~crc);
    __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(p), initial);
    __m512i x1 = _mm512_loadu_si512(p + 64);
    __m512i x2 = _mm512_loadu_si512(p + 128);
    __m512i x3 = _mm512_loadu_si512(p + 192);
    p += 256;
    const __m512i by2048 = FoldingMultipliers(kFold2048);
    while (end - p >= 256) {
        x0 = Fold512(x0, by2048, _mm512_loadu_si512(p));
        x1 = Fold512(x1, by2048, _mm512_loadu_si512(p + 64));
        x2 = Fold512(x2, by2048, _mm512_loadu_si512(p + 128));
        x3 = Fold512(x3, by2048, _mm512_loadu_si512(p + 192));
        p += 256;
    }
    const __m512i by512 = FoldingMultipliers(kFold512);
    x3 = Fold512(x2, by512, x3);
    x3 = Fold512(x1, FoldingMultipliers(kFold1024), x3);
    x3 = Fold512(x0, FoldingMultipliers(kFold1536), x3);
    while (end - p >= 64) {
        x3 = Fold512(x3, by512, _mm512_loadu_si512(p));
        p += 64;
    }
    // The four lanes of x3 lie 48, 32, 16 and 0 bytes before the end of the last one: move the
    // first three onto it (the fourth lane's multipliers are zero) and add them up.
    const __m512i lane_multipliers = _mm512_set_epi64(
        0, 0, static_cast<long long>(kFold128.high), static_cast<long long>(kFold128.low),
        static_cast<long long>(kFold256.high), static_cast<long long>(kFold256.low),
        static_cast<long long>(kFold384.high), static_cast<long long>(kFold384.low));
    const __m512i moved =
        _mm512_xor_si512(_mm512_clmulepi64_epi128(x3, lane_multipliers, 0x00),
                         _mm512_clmulepi64_epi128(x3, lane_multipliers, 0x11));
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, _mm512_mask_blend_epi64(0xC0, moved, x3));
    __m128i block =
        _mm_xor_si128(_mm_xor_si128(lanes[0], lanes[1]), _mm_xor_si128(lanes[2], lanes[3]));
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128.high),
                                         static_cast<long long>(kFold128.low));
    while (end - p >= 16) {
        block = Fold128(block, by128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        p += 16;
    }
    uint64_t wide = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(block)));
    wide = _mm_crc32_u64(wide, static_cast<uint64_t>(_mm_extract_epi64(block, 1)));
    if (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, 8);
        wide = _mm_crc32_u64(wide, word);
        p += 8;
    }
    uint32_t c = static_cast<uint32_t>(wide);
    while (p != end) {
        c = _mm_crc32_u8(c, *p++);
    }
    return ~c;
}

#undef TOVRA_FOLDING_TARGET

bool ProbeSse42() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return (ecx & (1u << 20)) != 0;
}

// SSE4.2, PCLMULQDQ, AVX-512 F and VL, VPCLMULQDQ, and an operating system that saves the
// 512-bit register state.
bool ProbeFolding() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    const bool has_sse42 = (ecx & (1u << 20)) != 0;
    const bool has_pclmul = (ecx & (1u << 1)) != 0;
    const bool has_osxsave = (ecx & (1u << 27)) != 0;
    if (!has_sse42 || !has_pclmul || !has_osxsave) {
        return false;
    }
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    const bool has_avx512f = (ebx & (1u << 16)) != 0;
    const bool has_avx512vl = (ebx & (1u << 31)) != 0;
    const bool has_vpclmulqdq = (ecx & (1u << 10)) != 0;
    if (!has_avx512f || !has_avx512vl || !has_vpclmulqdq) {
        return false;
    }
    unsigned xcr0_low, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    // XMM, YMM, opmask, upper halves of ZMM0-15, ZMM16-31.
    const unsigned kZmmState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    return (xcr0_low & kZmmState) == kZmmState;
}
#else
uint32_t ExtendHardwareImpl(uint32_t crc, const char* data, size_t n) {
    return ExtendWithTable(crc, data, n);
}
uint32_t ExtendFoldingImpl(uint32_t crc, const char* data, size_t n) {
    return ExtendWithTable(crc, data, n);
}
bool ProbeSse42() { return false; }
bool ProbeFolding() { return false; }
#endif

typedef uint32_t (*ExtendFunction)(uint32_t, const char*, size_t);

ExtendFunction ChooseExtend() {
    if (IsFoldingSupported()) {
        return ExtendFoldingImpl;
    }
    return IsFastCrc32Supported() ? ExtendHardwareImpl : ExtendWithTable;
}

}  // namespace

uint32_t ExtendWithTable(uint32_t crc, const char* data, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* end = p + n;
    uint32_t c = ~crc;
    for (size_t lead = LeadingBytes(p, n); lead > 0; --lead) {
        c = StepByte(c, *p++);
    }
    while (end - p >= 16) {
        c = StepWord32(c, p);
        c = StepWord32(c, p + 4);
        c = StepWord32(c, p + 8);
        c = StepWord32(c, p + 12);
        p += 16;
    }
    while (end - p >= 8) {
        c = StepWord32(c, p);
        c = StepWord32(c, p + 4);
        p += 8;
    }
    while (p != end) {
        c = StepByte(c, *p++);
    }
    return ~c;
}

uint32_t ExtendWithHardware(uint32_t crc, const char* data, size_t n) {
    return ExtendHardwareImpl(crc, data, n);
}

uint32_t ExtendWithFolding(uint32_t crc, const char* data, size_t n) {
    return ExtendFoldingImpl(crc, data, n);
}

bool IsFastCrc32Supported() {
    static const bool supported = ProbeSse42();
    return supported;
}

bool IsFoldingSupported() {
    static const bool supported = ProbeFolding();
    return supported;
}

uint32_t Extend(uint32_t crc, const char* data, size_t n) {
    static const ExtendFunction chosen = ChooseExtend();
    return chosen(crc, data, n);
}

}  // namespace crc32c
}  // namespace base
