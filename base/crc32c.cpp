#include "base/crc32c.h"

#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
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

bool ProbeSse42() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return (ecx & (1u << 20)) != 0;
}
#else
uint32_t ExtendHardwareImpl(uint32_t crc, const char* data, size_t n) {
    return ExtendWithTable(crc, data, n);
}
bool ProbeSse42() { return false; }
#endif

typedef uint32_t (*ExtendFunction)(uint32_t, const char*, size_t);

ExtendFunction ChooseExtend() {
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

bool IsFastCrc32Supported() {
    static const bool supported = ProbeSse42();
    return supported;
}

uint32_t Extend(uint32_t crc, const char* data, size_t n) {
    static const ExtendFunction chosen = ChooseExtend();
    return chosen(crc, data, n);
}

}  // namespace crc32c
}  // namespace base
