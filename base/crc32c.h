// CRC-32C (Castagnoli) checksums of stored records.
//
// Computed by folding with 512-bit carry-less multiplication when the processor has it, with its
// CRC32 instruction when it has SSE4.2, and with tables otherwise; all give identical results.
// Every function here is thread-safe and allocates nothing.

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

// Whether the processor and the operating system offer what folding needs: SSE4.2, PCLMULQDQ,
// AVX-512 (F, VL) with VPCLMULQDQ, and saving of the 512-bit registers.
bool IsFoldingSupported();

// The paths behind Extend, each with the same contract, for tests and benchmarks that compare
// them. ExtendWithHardware (the CRC32 instruction in three interleaved lanes) requires
// IsFastCrc32Supported(); ExtendWithFolding requires IsFoldingSupported() and hands inputs
// shorter than 512 bytes to ExtendWithHardware.
uint32_t ExtendWithTable(uint32_t crc, const char* data, size_t n);
uint32_t ExtendWithHardware(uint32_t crc, const char* data, size_t n);
uint32_t ExtendWithFolding(uint32_t crc, const char* data, size_t n);

}  // namespace crc32c
}  // namespace base
