#include "zelno-rpc/details/server_identity.h"

#include <openssl/evp.h>

#include "base/strings/string_appendf.h"
#include "base/strings/string_printf.h"

namespace zelno {
namespace rpc {

void AppendServerIdentity(const char* local_ip, int listen_port, bool is_security_mode,
                          std::string* text) {
    const std::string address = base::string_printf("%s:%d", local_ip, listen_port);
    if (!is_security_mode) {
        base::string_appendf(text, "[%s]", address.c_str());
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(address.data(), address.size(), digest, &digest_size, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789ABCDEF";
    text->push_back('[');
    for (unsigned int i = 0; i < digest_size; ++i) {
        text->push_back(kHex[digest[i] & 0xF]);
        text->push_back(kHex[digest[i] >> 4]);
    }
    text->push_back(']');
}

}  // namespace rpc
}  // namespace zelno
