#include "zelno-rpc/details/rtmp_utils.h"

namespace zelno {
namespace rpc {

int avc_nalu_read_bit(BitStream* stream, int8_t* v) {
    if (stream->empty()) {
        return -1;
    }
    *v = (int8_t)((*stream->_data >> stream->_shift) & 1);
    if (stream->_shift == 0) {
        ++stream->_data;
        stream->_shift = 7;
    } else {
        --stream->_shift;
    }
    return 0;
}

int avc_nalu_read_uev(BitStream* stream, int32_t* v) {
    if (stream->empty()) {
        return -1;
    }
    int leading_zeros = 0;
    int8_t bit = 0;
    while (true) {
        if (avc_nalu_read_bit(stream, &bit) != 0) {
            return -1;
        }
        if (bit == 1) {
            break;
        }
        if (++leading_zeros > 30) {
            return -1;
        }
    }
    uint32_t suffix = 0;
    for (int i = 0; i < leading_zeros; ++i) {
        if (avc_nalu_read_bit(stream, &bit) != 0) {
            return -1;
        }
        suffix = (suffix << 1) | (uint32_t)bit;
    }
    *v = (int32_t)(((1u << leading_zeros) - 1) + suffix);
    return 0;
}

int avc_nalu_read_sev(BitStream* stream, int32_t* v) {
    int32_t code = 0;
    if (avc_nalu_read_uev(stream, &code) != 0) {
        return -1;
    }
    const int64_t magnitude = ((int64_t)code + 1) / 2;
    *v = (int32_t)((code & 1) ? magnitude : -magnitude);
    return 0;
}

}  // namespace rpc
}  // namespace zelno
