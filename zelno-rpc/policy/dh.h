// Diffie-Hellman over the 1024-bit MODP group of RFC 2409 (the second Oakley group, generator 2),
// as the Adobe-style RTMP handshake uses it. Public values are 128 bytes.
//
// A DHWrapper holds one key pair; it is used by one thread at a time and is usually a local of one
// handshake step. Built on OpenSSL's EVP_PKEY interface.

#pragma once

#include <stddef.h>

typedef struct evp_pkey_st EVP_PKEY;

namespace zelno {
namespace rpc {
namespace policy {

class DHWrapper {
public:
    // Size in bytes of the group's prime, public values and shared secrets.
    static const int KEY_SIZE = 128;

    DHWrapper() : _pkey(nullptr) {}
    ~DHWrapper() { clear(); }
    DHWrapper(const DHWrapper&) = delete;
    DHWrapper& operator=(const DHWrapper&) = delete;

    // Generates a fresh key pair (replacing any held one). With ensure_128bytes_public_key the
    // public value is regenerated until its big-endian form needs all 128 bytes. 0 or -1 (logged).
    int initialize(bool ensure_128bytes_public_key);
    // Writes the public value big-endian, without leading zero bytes, into pkey and its length into
    // *pkey_size (which holds the room on entry). 0, or -1 without a key pair or room.
    int copy_public_key(char* pkey, int* pkey_size) const;
    // The shared secret of this key pair and the peer's public value (big-endian, ppkey_size
    // bytes) into skey, left-padded to KEY_SIZE bytes; *skey_size holds the room on entry and the
    // length on return. 0, or -1 (logged) for a peer value outside the group or too little room.
    int copy_shared_key(const void* ppkey, int ppkey_size, void* skey, int* skey_size) const;
    // Releases the key pair.
    void clear();

private:
    EVP_PKEY* _pkey;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
