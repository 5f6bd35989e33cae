// CRC-32C (Castagnoli) checksums of stored records.
//
// Computed with the processor's CRC32 instruction when it has SSE4.2 and with tables otherwise;
// both give identical results. Every function here is thread-safe and allocates nothing.

#pragma once

#include <stddef.h>
#include <stdint.h>

namespace base {
namespace crc32c {

// The CRC-32C of data[0, n) continued from `crc`, the checksum of the bytes before them (0 to
// start). Standard CRC-32C with initial and final inversion, so Extend(Extend(0, a), b) is the
// checksum of a followed by b, and Extend(crc, data, 0) is crc. "123456789" gives 0xE3069283.
// Picks the hardware path on first use when the processor offers it.
uint32_t Extend(uint32_t crc, const char* data, size_t n);

// The checksum of data[0, n).
inline uint32_t Value(const char* data, size_t n) { return Extend(0, data, n); }

// Whether the processor reports SSE4.2 (and so the CRC32 instruction).
bool IsFastCrc32Supported();

// The two paths behind Extend, each with the same contract, for tests and benchmarks that compare
// them. ExtendWithHardware requires IsFastCrc32Supported().
uint32_t ExtendWithTable(uint32_t crc, const char* data, size_t n);
uint32_t ExtendWithHardware(uint32_t crc, const char* data, size_t n);

}  // namespace crc32c
}  // namespace base
