#include "zelno-rpc/policy/dh.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// Bounds the regeneration of a key pair whose public value is shorter than 128 bytes; each try
// succeeds with probability about 255/256.
const int MAX_KEY_GENERATIONS = 64;

// A key object of the group: domain parameters only, or with the public value `pub`.
EVP_PKEY* MakeGroupKey(const BIGNUM* pub) {
    EVP_PKEY* pkey = nullptr;
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* g = BN_new();
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    if (p != nullptr && g != nullptr && builder != nullptr && BN_set_word(g, 2) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
        (pub == nullptr || OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PUB_KEY, pub) == 1) &&
        (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) != nullptr &&
        EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &pkey,
                              pub != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                              params) != 1) {
            pkey = nullptr;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(g);
    BN_free(p);
    return pkey;
}

// Length in bytes of the public value of pkey; -1 on failure.
int PublicKeyLength(EVP_PKEY* pkey, BIGNUM** out) {
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) {
        return -1;
    }
    const int len = BN_num_bytes(pub);
    if (out != nullptr) {
        *out = pub;
    } else {
        BN_free(pub);
    }
    return len;
}

}  // namespace

int DHWrapper::initialize(bool ensure_128bytes_public_key) {
    clear();
    EVP_PKEY* params = MakeGroupKey(nullptr);
    if (params == nullptr) {
        LOG(ERROR) << "Fail to create the Diffie-Hellman group";
        return -1;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY_free(params);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1) {
        EVP_PKEY_CTX_free(ctx);
        LOG(ERROR) << "Fail to DH_generate_key";
        return -1;
    }
    int rc = -1;
    for (int attempt = 0; attempt < MAX_KEY_GENERATIONS; ++attempt) {
        EVP_PKEY* pkey = nullptr;
        if (EVP_PKEY_generate(ctx, &pkey) != 1) {
            LOG(ERROR) << "Fail to DH_generate_key";
            break;
        }
        const int len = ensure_128bytes_public_key ? PublicKeyLength(pkey, nullptr) : KEY_SIZE;
        if (len == KEY_SIZE) {
            _pkey = pkey;
            rc = 0;
            break;
        }
        VLOG(99) << "regenerate 128B key, current=" << len;
        EVP_PKEY_free(pkey);
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

int DHWrapper::copy_public_key(char* pkey, int* pkey_size) const {
    BIGNUM* pub = nullptr;
    const int len = _pkey != nullptr ? PublicKeyLength(_pkey, &pub) : -1;
    int rc = -1;
    if (len > 0 && len <= *pkey_size) {
        BN_bn2bin(pub, (unsigned char*)pkey);
        *pkey_size = len;
        rc = 0;
    }
    BN_free(pub);
    return rc;
}

int DHWrapper::copy_shared_key(const void* ppkey, int ppkey_size, void* skey,
                               int* skey_size) const {
    if (_pkey == nullptr || *skey_size < KEY_SIZE) {
        LOG(ERROR) << "Fail to compute shared key";
        return -1;
    }
    BIGNUM* peer_value = BN_bin2bn((const unsigned char*)ppkey, ppkey_size, nullptr);
    if (peer_value == nullptr) {
        LOG(ERROR) << "Fail to BN_bin2bn";
        return -1;
    }
    EVP_PKEY* peer = MakeGroupKey(peer_value);
    BN_free(peer_value);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, _pkey, nullptr);
    size_t len = (size_t)*skey_size;
    // derive_set_peer checks that the peer's value lies inside the group (2 to p-2).
    const bool ok = peer != nullptr && ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_dh_pad(ctx, 1) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, (unsigned char*)skey, &len) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    if (!ok) {
        LOG(ERROR) << "Fail to compute shared key";
        return -1;
    }
    *skey_size = (int)len;
    return 0;
}

void DHWrapper::clear() {
    EVP_PKEY_free(_pkey);
    _pkey = nullptr;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
