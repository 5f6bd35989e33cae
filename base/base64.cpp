#include "base/base64.h"

#include "base/third_party/modp_b64/modp_b64.h"

namespace base {

void Base64Encode(const StringPiece& input, std::string* output) {
    std::string encoded(modp_b64_encode_len(input.size()), '\0');
    const size_t length = modp_b64_encode(&encoded[0], input.data(), input.size());
    encoded.resize(length);
    output->swap(encoded);
}

bool Base64Decode(const StringPiece& input, std::string* output) {
    std::string decoded(modp_b64_decode_len(input.size()), '\0');
    const size_t length = modp_b64_decode(&decoded[0], input.data(), input.size());
    if (length == MODP_B64_ERROR) {
        return false;
    }
    decoded.resize(length);
    output->swap(decoded);
    return true;
}

}  // namespace base
