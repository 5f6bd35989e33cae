// The RTMP handshake as functions over byte buffers: the simple form, the Adobe-style form (C1 and
// S1 carry an HMAC-SHA256 digest at a position derived from their own bytes, and the server puts
// a Diffie-Hellman public value into S1) and the simplified start of this system's own clients
// (3 and "ZLQV" in place of C0 and C1). The protocol layer reads the peer's blocks off the
// connection, calls the builders below and writes what they return.
//
// A block that does not verify is no failure: the side answers with the simple form. The digests
// only tell which form the peer speaks; they authenticate nobody, since the keys are public.
//
// Threads: every function may be called from any thread; the blocks are values of one caller.

#pragma once

#include <stdint.h>

#include <string>

#include "base/endpoint.h"
#include "base/iobuf.h"

namespace zelno {
namespace rpc {
namespace policy {

const uint8_t RTMP_DEFAULT_VERSION = 3;
const size_t RTMP_HANDSHAKE_SIZE0 = 1;
const size_t RTMP_HANDSHAKE_SIZE1 = 1536;
const size_t RTMP_HANDSHAKE_SIZE2 = 1536;
// Bytes 1 to 4 of a simplified start.
extern const char SIMPLIFIED_RTMP_MAGIC_NUMBER[];
const size_t MAGIC_NUMBER_SIZE = 4;

// HMAC-SHA256 of data keyed with key_size bytes of key into 32 bytes at digest; with a null key a
// plain SHA-256. 0, or -1 (logged).
int openssl_HMACsha256(const void* key, int key_size, const void* data, int data_size,
                       void* digest);

namespace adobe_hs {

enum C1S1Schema {
    INVALID_SCHEMA = 0,
    SCHEMA0 = 1,  // key block first, digest block second
    SCHEMA1 = 2,  // digest block first, key block second
};

const uint32_t FP_VERSION = 0x80000702;
const uint32_t FMS_VERSION = 0x01000504;

// The key tables of the Adobe-style handshake. The first 30 (36) bytes key the digest of C1
// (S1); the whole table keys the temporary key of C2 (S2).
extern const uint8_t GenuineFPKey[62];
extern const uint8_t GenuineFMSKey[68];

// 760 data bytes with the 128-byte key at the key offset, then the 4-byte offset field.
class KeyBlock {
public:
    static const int SIZE = 764;
    static const int KEY_SIZE = 128;

    void Generate();
    void Load(const void* buf);
    void Save(void* buf) const;
    char* key() { return _buf + _offset; }
    const char* key() const { return _buf + _offset; }

private:
    static const int DATA_SIZE = 760;
    uint32_t _offset = 0;
    uint32_t _offset_data = 0;
    char _buf[DATA_SIZE];
};

// The 4-byte offset field, then 760 data bytes with the 32-byte digest at the digest offset.
class DigestBlock {
public:
    static const int SIZE = 764;
    static const int DIGEST_SIZE = 32;
    static const int SIZE_WITHOUT_DIGEST = SIZE - DIGEST_SIZE;

    void Generate();
    void Load(const void* buf);
    void Save(void* buf) const;
    // The offset field and the data without the digest: SIZE_WITHOUT_DIGEST bytes.
    void SaveWithoutDigest(void* buf) const;
    char* digest() { return _buf + _offset; }
    const char* digest() const { return _buf + _offset; }

private:
    static const int DATA_SIZE = 760;
    uint32_t _offset = 0;
    uint32_t _offset_data = 0;
    char _buf[DATA_SIZE];
};

// C1 or S1 of the Adobe-style form: time, version and the two blocks in the schema's order.
class C1S1Base {
public:
    static const int SIZE = 1536;

    C1S1Schema schema() const { return _schema; }
    const char* digest() const { return digest_blk.digest(); }
    const char* key() const { return key_blk.key(); }
    // SIZE bytes; false (a failed check) for an invalid schema.
    bool Save(void* buf) const;
    // HMAC-SHA256 of the block without its digest, keyed with key_size bytes of key.
    bool ComputeDigestBase(const void* key, int key_size, void* digest) const;

    uint32_t time = 0;
    uint32_t version = 0;
    KeyBlock key_blk;
    DigestBlock digest_blk;

protected:
    void GenerateBlocks(C1S1Schema schema, uint32_t version);
    void LoadBlocks(const void* buf, C1S1Schema schema);

    C1S1Schema _schema = INVALID_SCHEMA;
};

class C1 : public C1S1Base {
public:
    // A client block in the schema, with random bytes in the key field.
    bool Generate(C1S1Schema schema);
    // True when the digest verifies in either schema (the schema is kept).
    bool Load(const void* buf);
    bool ComputeDigest(void* digest) const;
};

class S1 : public C1S1Base {
public:
    // The server's answer to c1, in c1's schema, carrying the server's own Diffie-Hellman public
    // value in the key field. False (logged) when the key pair or the digest cannot be made.
    bool Generate(const C1& c1);
    // True when the digest verifies in the given schema.
    bool Load(const void* buf, C1S1Schema schema);
    bool ComputeDigest(void* digest) const;
};

// C2 or S2: 1504 random bytes and a digest over them keyed by the peer's C1/S1 digest.
class C2S2Base {
public:
    static const int SIZE = 1536;
    static const int RANDOM_SIZE = 1504;

    bool Generate(const void* key, int key_size, const void* c1s1_digest);
    // Copies SIZE bytes and tells whether the digest verifies.
    bool Load(const void* key, int key_size, const void* c1s1_digest, const void* buf);
    void Save(void* buf) const;
    bool ComputeDigest(const void* key, int key_size, const void* c1s1_digest,
                       void* digest) const;

    char random[RANDOM_SIZE];
    char digest[DigestBlock::DIGEST_SIZE];
};

class C2 : public C2S2Base {
public:
    bool Generate(const void* s1_digest);
    bool Load(const void* s1_digest, const void* buf);
};

class S2 : public C2S2Base {
public:
    bool Generate(const void* c1_digest);
    bool Load(const void* c1_digest, const void* buf);
};

}  // namespace adobe_hs

// ---- the steps, over byte buffers ----

// Client: appends C0 and C1 (1537 bytes) to out. With use_simple_handshake false C1 is an
// Adobe-style block in SCHEMA1 (simple when it cannot be made). *is_simple_handshake tells which
// form was sent; the client then checks S1 only in that form.
void MakeC0C1(bool use_simple_handshake, base::IOBuf* out, bool* is_simple_handshake);

// Client: appends the C2 (1536 bytes) that answers S0 and S1 (1537 bytes at s0s1). S1 is verified
// in SCHEMA1 unless only_check_simple_s0s1; an S1 that does not verify is echoed as the simple
// form does. False (logged) when an Adobe-style C2 cannot be made.
bool MakeC2(const void* s0s1, bool only_check_simple_s0s1, const base::EndPoint& remote_side,
            base::IOBuf* out);

// Server: whether the first bytes are the simplified start (needs MAGIC_NUMBER_SIZE + 1 bytes).
bool IsSimplifiedRtmpStart(const base::IOBuf& source);

// Server: appends S0, S1 and S2 (3073 bytes) answering C0 and C1 (1537 bytes at c0c1). When C1
// verifies in either schema the answer is Adobe-style and *s1_digest receives the 32-byte digest
// of the S1 sent; otherwise it is the simple form and *s1_digest is cleared. False (logged) when
// an Adobe-style answer cannot be made.
bool MakeS0S1S2(const void* c0c1, const base::EndPoint& remote_side, base::IOBuf* out,
                std::string* s1_digest);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
