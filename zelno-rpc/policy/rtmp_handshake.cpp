#include "zelno-rpc/policy/rtmp_handshake.h"

#include <string.h>
#include <time.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "zelno-rpc/policy/dh.h"

namespace zelno {
namespace rpc {
namespace policy {

const char SIMPLIFIED_RTMP_MAGIC_NUMBER[] = "ZLQV";

namespace {

const int SHA256_SIZE = 32;
const size_t RANDOM_BLOCK_SIZE = 1528;  // the simple C1/S1 after time and zeros

uint32_t LoadBE32(const void* p) {
    const unsigned char* b = (const unsigned char*)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

void StoreBE32(uint32_t v, void* p) {
    unsigned char* b = (unsigned char*)p;
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}

void FillRandom(void* buf, size_t n) {
    char* p = (char*)buf;
    for (size_t done = 0; done < n; done += 8) {
        const uint64_t v = base::fast_rand();
        memcpy(p + done, &v, n - done < 8 ? n - done : 8);
    }
}

// The random part of every simple C1 (or S1) of the process, made once.
const char* RandomBlock(bool is_client) {
    struct Blocks {
        Blocks() {
            FillRandom(client, sizeof(client));
            FillRandom(server, sizeof(server));
        }
        char client[RANDOM_BLOCK_SIZE];
        char server[RANDOM_BLOCK_SIZE];
    };
    static const Blocks blocks;
    return is_client ? blocks.client : blocks.server;
}

// Offset of the key (digest) inside its block: the byte sum of the offset field modulo `mod`.
uint32_t OffsetFromField(uint32_t field, uint32_t mod) {
    return (((field >> 24) & 0xFF) + ((field >> 16) & 0xFF) + ((field >> 8) & 0xFF) +
            (field & 0xFF)) % mod;
}

// One process-wide HMAC implementation object; a context is made per computation.
EVP_MAC* HmacImplementation() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

int openssl_HMACsha256(const void* key, int key_size, const void* data, int data_size,
                       void* digest) {
    size_t digest_size = 0;
    if (key == nullptr) {
        unsigned int size = 0;
        if (EVP_Digest(data, data_size, (unsigned char*)digest, &size, EVP_sha256(), nullptr) !=
            1) {
            LOG(ERROR) << "Fail to EVP_Digest";
            return -1;
        }
        digest_size = size;
    } else {
        EVP_MAC* mac = HmacImplementation();
        EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        char digest_name[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end()};
        const bool ok = ctx != nullptr &&
                        EVP_MAC_init(ctx, (const unsigned char*)key, key_size, params) == 1 &&
                        EVP_MAC_update(ctx, (const unsigned char*)data, data_size) == 1 &&
                        EVP_MAC_final(ctx, (unsigned char*)digest, &digest_size, SHA256_SIZE) == 1;
        EVP_MAC_CTX_free(ctx);
        if (!ok) {
            LOG(ERROR) << "Fail to HMAC";
            return -1;
        }
    }
    if (digest_size != (size_t)SHA256_SIZE) {
        LOG(ERROR) << "digest_size=" << digest_size << " of sha256 is not 32";
        return -1;
    }
    return 0;
}

namespace adobe_hs {

// Public protocol constants: "Genuine Adobe Flash Player 001" / "Genuine Adobe Flash Media
// Server 001", each followed by the same 32 bytes.
#define RTMP_HANDSHAKE_KEY_TAIL                                                               \
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, \
        0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF,   \
        0xEB, 0x31, 0xAE
const uint8_t GenuineFPKey[62] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l',
    'a', 's', 'h', ' ', 'P', 'l', 'a', 'y', 'e', 'r', ' ', '0', '0', '1', RTMP_HANDSHAKE_KEY_TAIL};
const uint8_t GenuineFMSKey[68] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a',
    's', 'h', ' ', 'M', 'e', 'd', 'i', 'a', ' ', 'S', 'e', 'r', 'v', 'e', 'r', ' ', '0',
    '0', '1', RTMP_HANDSHAKE_KEY_TAIL};
#undef RTMP_HANDSHAKE_KEY_TAIL

const int FP_KEY_PREFIX_SIZE = 30;
const int FMS_KEY_PREFIX_SIZE = 36;

void KeyBlock::Generate() {
    _offset_data = (uint32_t)base::fast_rand();
    _offset = OffsetFromField(_offset_data, DATA_SIZE - KEY_SIZE);
    FillRandom(_buf, DATA_SIZE);
}

void KeyBlock::Load(const void* buf) {
    memcpy(_buf, buf, DATA_SIZE);
    _offset_data = LoadBE32((const char*)buf + DATA_SIZE);
    _offset = OffsetFromField(_offset_data, DATA_SIZE - KEY_SIZE);
}

void KeyBlock::Save(void* buf) const {
    memcpy(buf, _buf, DATA_SIZE);
    StoreBE32(_offset_data, (char*)buf + DATA_SIZE);
}

void DigestBlock::Generate() {
    _offset_data = (uint32_t)base::fast_rand();
    _offset = OffsetFromField(_offset_data, DATA_SIZE - DIGEST_SIZE);
    FillRandom(_buf, DATA_SIZE);
}

void DigestBlock::Load(const void* buf) {
    _offset_data = LoadBE32(buf);
    _offset = OffsetFromField(_offset_data, DATA_SIZE - DIGEST_SIZE);
    memcpy(_buf, (const char*)buf + 4, DATA_SIZE);
}

void DigestBlock::Save(void* buf) const {
    StoreBE32(_offset_data, buf);
    memcpy((char*)buf + 4, _buf, DATA_SIZE);
}

void DigestBlock::SaveWithoutDigest(void* buf) const {
    char* p = (char*)buf;
    StoreBE32(_offset_data, p);
    memcpy(p + 4, _buf, _offset);
    memcpy(p + 4 + _offset, _buf + _offset + DIGEST_SIZE, DATA_SIZE - _offset - DIGEST_SIZE);
}

bool C1S1Base::Save(void* buf) const {
    char* p = (char*)buf;
    StoreBE32(time, p);
    StoreBE32(version, p + 4);
    if (_schema == SCHEMA0) {
        key_blk.Save(p + 8);
        digest_blk.Save(p + 8 + KeyBlock::SIZE);
    } else if (_schema == SCHEMA1) {
        digest_blk.Save(p + 8);
        key_blk.Save(p + 8 + DigestBlock::SIZE);
    } else {
        CHECK(false) << "Invalid schema=" << (int)_schema;
        return false;
    }
    return true;
}

bool C1S1Base::ComputeDigestBase(const void* key, int key_size, void* digest) const {
    char data[8 + KeyBlock::SIZE + DigestBlock::SIZE_WITHOUT_DIGEST];
    StoreBE32(time, data);
    StoreBE32(version, data + 4);
    if (_schema == SCHEMA0) {
        key_blk.Save(data + 8);
        digest_blk.SaveWithoutDigest(data + 8 + KeyBlock::SIZE);
    } else if (_schema == SCHEMA1) {
        digest_blk.SaveWithoutDigest(data + 8);
        key_blk.Save(data + 8 + DigestBlock::SIZE_WITHOUT_DIGEST);
    } else {
        LOG(ERROR) << "Invalid schema=" << (int)_schema;
        return false;
    }
    if (openssl_HMACsha256(key, key_size, data, sizeof(data), digest) != 0) {
        LOG(WARNING) << "Fail to compute digest of C1/S1";
        return false;
    }
    return true;
}

void C1S1Base::GenerateBlocks(C1S1Schema schema, uint32_t block_version) {
    _schema = schema;
    time = (uint32_t)::time(nullptr);
    version = block_version;
    key_blk.Generate();
    digest_blk.Generate();
}

void C1S1Base::LoadBlocks(const void* buf, C1S1Schema schema) {
    const char* p = (const char*)buf;
    _schema = schema;
    time = LoadBE32(p);
    version = LoadBE32(p + 4);
    if (schema == SCHEMA0) {
        key_blk.Load(p + 8);
        digest_blk.Load(p + 8 + KeyBlock::SIZE);
    } else {
        digest_blk.Load(p + 8);
        key_blk.Load(p + 8 + DigestBlock::SIZE);
    }
}

bool C1::ComputeDigest(void* digest) const {
    return ComputeDigestBase(GenuineFPKey, FP_KEY_PREFIX_SIZE, digest);
}

bool C1::Generate(C1S1Schema schema) {
    GenerateBlocks(schema, FP_VERSION);
    return ComputeDigest(digest_blk.digest());
}

bool C1::Load(const void* buf) {
    char digest[DigestBlock::DIGEST_SIZE];
    const C1S1Schema schemas[] = {SCHEMA0, SCHEMA1};
    for (C1S1Schema schema : schemas) {
        LoadBlocks(buf, schema);
        if (!ComputeDigest(digest)) {
            LOG(WARNING) << "Fail to compute digest of C1 (schema" << (schema == SCHEMA0 ? 0 : 1)
                         << ")";
            return false;
        }
        if (memcmp(digest, digest_blk.digest(), sizeof(digest)) == 0) {
            return true;
        }
    }
    _schema = INVALID_SCHEMA;
    return false;
}

bool S1::ComputeDigest(void* digest) const {
    return ComputeDigestBase(GenuineFMSKey, FMS_KEY_PREFIX_SIZE, digest);
}

bool S1::Generate(const C1& c1) {
    GenerateBlocks(c1.schema(), FMS_VERSION);
    DHWrapper dh;
    if (dh.initialize(true) != 0) {
        return false;
    }
    // The server's own public value, never a secret derived from the client's bytes.
    char public_key[DHWrapper::KEY_SIZE];
    int public_key_size = sizeof(public_key);
    if (dh.copy_public_key(public_key, &public_key_size) != 0 ||
        public_key_size != KeyBlock::KEY_SIZE) {
        LOG(ERROR) << "Fail to compute key of S1";
        return false;
    }
    memcpy(key_blk.key(), public_key, KeyBlock::KEY_SIZE);
    return ComputeDigest(digest_blk.digest());
}

bool S1::Load(const void* buf, C1S1Schema schema) {
    LoadBlocks(buf, schema);
    char digest[DigestBlock::DIGEST_SIZE];
    if (!ComputeDigest(digest)) {
        LOG(WARNING) << "Fail to compute digest of S1";
        return false;
    }
    return memcmp(digest, digest_blk.digest(), sizeof(digest)) == 0;
}

bool C2S2Base::ComputeDigest(const void* key, int key_size, const void* c1s1_digest,
                             void* out) const {
    char temp_key[SHA256_SIZE];
    if (openssl_HMACsha256(key, key_size, c1s1_digest, DigestBlock::DIGEST_SIZE, temp_key) != 0) {
        LOG(WARNING) << "Fail to create temp key";
        return false;
    }
    if (openssl_HMACsha256(temp_key, sizeof(temp_key), random, RANDOM_SIZE, out) != 0) {
        LOG(WARNING) << "Fail to create temp digest";
        return false;
    }
    return true;
}

bool C2S2Base::Generate(const void* key, int key_size, const void* c1s1_digest) {
    FillRandom(random, RANDOM_SIZE);
    return ComputeDigest(key, key_size, c1s1_digest, digest);
}

bool C2S2Base::Load(const void* key, int key_size, const void* c1s1_digest, const void* buf) {
    memcpy(random, buf, RANDOM_SIZE);
    memcpy(digest, (const char*)buf + RANDOM_SIZE, sizeof(digest));
    char expected[DigestBlock::DIGEST_SIZE];
    if (!ComputeDigest(key, key_size, c1s1_digest, expected)) {
        LOG(WARNING) << "Fail to compute digest of C2/S2";
        return false;
    }
    return memcmp(expected, digest, sizeof(digest)) == 0;
}

void C2S2Base::Save(void* buf) const {
    memcpy(buf, random, RANDOM_SIZE);
    memcpy((char*)buf + RANDOM_SIZE, digest, sizeof(digest));
}

bool C2::Generate(const void* s1_digest) {
    return C2S2Base::Generate(GenuineFPKey, sizeof(GenuineFPKey), s1_digest);
}

bool C2::Load(const void* s1_digest, const void* buf) {
    return C2S2Base::Load(GenuineFPKey, sizeof(GenuineFPKey), s1_digest, buf);
}

bool S2::Generate(const void* c1_digest) {
    return C2S2Base::Generate(GenuineFMSKey, sizeof(GenuineFMSKey), c1_digest);
}

bool S2::Load(const void* c1_digest, const void* buf) {
    return C2S2Base::Load(GenuineFMSKey, sizeof(GenuineFMSKey), c1_digest, buf);
}

}  // namespace adobe_hs

namespace {

// The simple C1/S1: zero time, four zero bytes, the process's random block of that side.
void AppendSimpleC1S1(bool is_client, base::IOBuf* out) {
    const char zeros[8] = {0};
    out->append(zeros, sizeof(zeros));
    out->append(RandomBlock(is_client), RANDOM_BLOCK_SIZE);
}

// The simple C2/S2: the peer's C1/S1 with its bytes 4 to 7 zeroed.
void AppendEcho(const void* c1s1, base::IOBuf* out) {
    char echo[RTMP_HANDSHAKE_SIZE2];
    memcpy(echo, c1s1, sizeof(echo));
    memset(echo + 4, 0, 4);
    out->append(echo, sizeof(echo));
}

}  // namespace

void MakeC0C1(bool use_simple_handshake, base::IOBuf* out, bool* is_simple_handshake) {
    const char c0 = (char)RTMP_DEFAULT_VERSION;
    if (!use_simple_handshake) {
        adobe_hs::C1 c1;
        char block[RTMP_HANDSHAKE_SIZE1];
        if (c1.Generate(adobe_hs::SCHEMA1) && c1.Save(block)) {
            out->append(&c0, 1);
            out->append(block, sizeof(block));
            *is_simple_handshake = false;
            return;
        }
        LOG(WARNING) << "Fail to generate C1, use simple handshaking";
    }
    *is_simple_handshake = true;
    out->append(&c0, 1);
    AppendSimpleC1S1(true, out);
}

bool MakeC2(const void* s0s1, bool only_check_simple_s0s1, const base::EndPoint& remote_side,
            base::IOBuf* out) {
    const char* s1_bytes = (const char*)s0s1 + RTMP_HANDSHAKE_SIZE0;
    if (!only_check_simple_s0s1) {
        adobe_hs::S1 s1;
        if (s1.Load(s1_bytes, adobe_hs::SCHEMA1)) {
            VLOG(99) << remote_side << ": Loaded S1 with schema1";
            adobe_hs::C2 c2;
            char block[RTMP_HANDSHAKE_SIZE2];
            if (!c2.Generate(s1.digest())) {
                LOG(ERROR) << remote_side << ": Fail to generate c2";
                return false;
            }
            c2.Save(block);
            out->append(block, sizeof(block));
            return true;
        }
        VLOG(99) << remote_side << ": Fallback to simple handshaking";
    }
    AppendEcho(s1_bytes, out);
    return true;
}

bool IsSimplifiedRtmpStart(const base::IOBuf& source) {
    char head[1 + MAGIC_NUMBER_SIZE];
    return source.copy_to(head, sizeof(head)) == sizeof(head) &&
           memcmp(head + 1, SIMPLIFIED_RTMP_MAGIC_NUMBER, MAGIC_NUMBER_SIZE) == 0;
}

bool MakeS0S1S2(const void* c0c1, const base::EndPoint& remote_side, base::IOBuf* out,
                std::string* s1_digest) {
    const char s0 = (char)RTMP_DEFAULT_VERSION;
    const char* c1_bytes = (const char*)c0c1 + RTMP_HANDSHAKE_SIZE0;
    s1_digest->clear();
    adobe_hs::C1 c1;
    if (!c1.Load(c1_bytes)) {
        VLOG(99) << remote_side << ": Fallback to simple handshaking";
        out->append(&s0, 1);
        AppendSimpleC1S1(false, out);
        AppendEcho(c1_bytes, out);
        return true;
    }
    VLOG(99) << remote_side << ": Loaded C1 with schema"
             << (c1.schema() == adobe_hs::SCHEMA0 ? "0" : "1");
    adobe_hs::S1 s1;
    char block[RTMP_HANDSHAKE_SIZE1];
    if (!s1.Generate(c1) || !s1.Save(block)) {
        LOG(WARNING) << remote_side << ": Fail to generate s1";
        return false;
    }
    adobe_hs::S2 s2;
    char s2_block[RTMP_HANDSHAKE_SIZE2];
    if (!s2.Generate(c1.digest())) {
        LOG(ERROR) << remote_side << ": Fail to generate s2";
        return false;
    }
    s2.Save(s2_block);
    out->append(&s0, 1);
    out->append(block, sizeof(block));
    out->append(s2_block, sizeof(s2_block));
    s1_digest->assign(s1.digest(), adobe_hs::DigestBlock::DIGEST_SIZE);
    return true;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
