// MD5 message digests (RFC 1321): a streaming context, a one-shot sum and the lower-case
// hexadecimal form.
//
// MD5 is kept for checksums, consistent hashing and names that peers compute the same way; it is
// no defence against a deliberate collision. Every function is reentrant; a context belongs to
// its caller.

#pragma once

#include <stddef.h>

#include <string>

#include "base/strings/string_piece.h"

namespace base {

// The 16 digest bytes in order.
struct MD5Digest {
    unsigned char a[16];
};

// Opaque running state; 88 bytes, with the alignment of its 32-bit state words.
typedef char MD5Context[88];

// Starts a new digest.
void MD5Init(MD5Context* context);

// Feeds the bytes of data.
void MD5Update(MD5Context* context, const StringPiece& data);

// Writes the digest of everything fed since MD5Init and zeroes the context; call MD5Init before
// using it again.
void MD5Final(MD5Digest* digest, MD5Context* context);

// The digest of the bytes fed so far, leaving the context usable for more MD5Update calls.
void MD5IntermediateFinal(MD5Digest* digest, const MD5Context* context);

// The digest of length bytes at data.
void MD5Sum(const void* data, size_t length, MD5Digest* digest);

// 32 lower-case hexadecimal digits, two per byte, high nibble first.
std::string MD5DigestToBase16(const MD5Digest& digest);

// MD5DigestToBase16(MD5Sum(str)).
std::string MD5String(const StringPiece& str);

}  // namespace base
