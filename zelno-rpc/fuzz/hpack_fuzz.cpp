// libFuzzer target of the HPACK decoder: arbitrary bytes as a peer's header blocks. Whatever a
// peer sends must be decoded or refused without a crash, and
//   - decoding in two pieces (the first ending anywhere, the fields cut short kept for the second)
//     gives the same fields and the same outcome as decoding the bytes at once;
//   - every field decoded, encoded again by our encoder (Huffman or not, every index policy) and
//     decoded by a fresh packer, comes back the same.
// A broken property aborts the run.
//
// Input: byte 0 chooses the advertised table size (bits 0-1), Huffman coding of names and values
// when encoding again (bits 2-3) and the index policy (bits 4-5); byte 1 is where the first piece
// ends (modulo the length); the rest is the block.
//
// Built by the zelno-rpc CMakeLists (ctest runs it for a few seconds). For a long run under the
// address sanitizer configure a build with clang and TOVRA_SANITIZER=address and run
//   hpack_fuzz -max_total_time=600 corpus zelno-rpc/fuzz/hpack_seeds

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/iobuf.h"
#include "zelno-rpc/details/hpack.h"
#include "zelno-rpc/fuzz/http2_fuzz_util.h"

namespace zelno {
namespace rpc {
namespace {

typedef std::vector<HPacker::Header> Fields;

enum Outcome { DECODED_ALL = 0, MALFORMED = 1, CUT_SHORT = 2 };

// Decodes fields from the front of *pending until it ends or a field is cut short; the bytes
// decoded are removed, those of a cut field stay.
Outcome DecodeSome(HPacker* packer, base::IOBuf* pending, Fields* fields) {
    base::IOBufBytesIterator it(*pending);
    Outcome outcome = DECODED_ALL;
    while (it.bytes_left() > 0) {
        HPacker::Header h;
        const ssize_t n = packer->Decode(it, &h);
        if (n < 0) {
            outcome = MALFORMED;
            break;
        }
        if (n == 0) {
            outcome = it.bytes_left() == 0 ? DECODED_ALL : CUT_SHORT;
            break;
        }
        fields->push_back(h);
    }
    pending->pop_front(pending->size() - it.bytes_left());
    return outcome;
}

using fuzzutil::Check;

bool SameFields(const Fields& a, const Fields& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].value != b[i].value) {
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelno::rpc::fuzzutil::PrepareFastRuns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelno::rpc;
    if (size < 2) {
        return 0;
    }
    static const size_t kTableSizes[] = {0, 256, 4096, 8192};
    const size_t table_size = kTableSizes[data[0] & 3];
    HPackOptions options;
    options.encode_name = data[0] & 4;
    options.encode_value = data[0] & 8;
    options.index_policy = static_cast<HeaderIndexPolicy>(((data[0] >> 4) & 3) % 3);
    base::IOBuf block;
    block.append(data + 2, size - 2);
    const size_t first_size = block.empty() ? 0 : data[1] % (block.size() + 1);

    HPacker whole_packer;
    Check(whole_packer.Init(table_size) == 0, "Init");
    Fields whole;
    base::IOBuf pending = block;
    const Outcome whole_outcome = DecodeSome(&whole_packer, &pending, &whole);

    HPacker piece_packer;
    Check(piece_packer.Init(table_size) == 0, "Init");
    Fields pieces;
    base::IOBuf rest = block;
    pending.clear();
    rest.cutn(&pending, first_size);
    Outcome piece_outcome = DecodeSome(&piece_packer, &pending, &pieces);
    if (piece_outcome != MALFORMED) {
        pending.append(rest);
        piece_outcome = DecodeSome(&piece_packer, &pending, &pieces);
    }
    Check(whole_outcome == piece_outcome, "same outcome in pieces");
    Check(SameFields(whole, pieces), "same fields in pieces");

    HPacker encoder;
    HPacker decoder;
    Check(encoder.Init(4096) == 0 && decoder.Init(4096) == 0, "Init");
    base::IOBufAppender appender;
    for (const HPacker::Header& h : whole) {
        encoder.Encode(&appender, h, options);
    }
    base::IOBuf encoded;
    appender.move_to(encoded);
    Fields again;
    Check(DecodeSome(&decoder, &encoded, &again) == DECODED_ALL, "our encoding decodes");
    Check(SameFields(whole, again), "fields round-trip");
    return 0;
}
