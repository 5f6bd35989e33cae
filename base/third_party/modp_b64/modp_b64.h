// Table-driven Base64 codec on caller buffers, in the standard alphabet with = padding.
//
// Both functions are reentrant and allocate nothing.

#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The error result of modp_b64_decode.
#define MODP_B64_ERROR ((size_t)-1)

// Room for the encoding of len bytes, terminator included.
#define modp_b64_encode_len(len) (((len) + 2) / 3 * 4 + 1)
// Room for the decoding of len characters.
#define modp_b64_decode_len(len) ((len) / 4 * 3 + 2)

// Writes the encoding of the len bytes at str, then a zero byte, to dest, which must hold
// modp_b64_encode_len(len) bytes. Returns the encoded length, 4 * ceil(len / 3), without the zero.
size_t modp_b64_encode(char* dest, const char* str, size_t len);

// Decodes len characters of src into dest, which must hold modp_b64_decode_len(len) bytes; writes
// no terminator. Accepts only padded input whose length is a multiple of 4, made of the 64
// alphabet characters with at most two = at the end; the unused low bits of the last character
// are ignored. Returns the number of bytes written, or MODP_B64_ERROR, in which case dest holds
// garbage.
size_t modp_b64_decode(char* dest, const char* src, size_t len);

#ifdef __cplusplus
}
#endif
