// Bit-level readers of H.264 syntax: single bits and Exp-Golomb codes, most significant bit
// first, over bytes the caller owns. Used to parse sequence parameter sets.

#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zelno {
namespace rpc {

// Reads bits most significant first. Does not own the bytes, which must outlive it.
class BitStream {
public:
    BitStream(const void* data, size_t len)
        : _data(static_cast<const uint8_t*>(data)),
          _data_end(static_cast<const uint8_t*>(data) + len),
          _shift(7) {}
    bool empty() const { return _data >= _data_end; }

private:
    friend int avc_nalu_read_bit(BitStream* stream, int8_t* v);

    const uint8_t* _data;
    const uint8_t* _data_end;
    int _shift;  // 7 down to 0
};

// One bit; 0, or -1 at the end of the data (*v untouched).
int avc_nalu_read_bit(BitStream* stream, int8_t* v);
// One ue(v) Exp-Golomb code; 0, or -1 when the data ends inside the code or it has more than 30
// leading zero bits (*v untouched).
int avc_nalu_read_uev(BitStream* stream, int32_t* v);
// One se(v) code (the signed mapping of ue(v)); 0 or -1 as above.
int avc_nalu_read_sev(BitStream* stream, int32_t* v);

}  // namespace rpc
}  // namespace zelno
