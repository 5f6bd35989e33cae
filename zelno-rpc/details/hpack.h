// HPacker: the HPACK (RFC 7541) header coder of one HTTP/2 connection.
//
// A packer holds two dynamic tables of its own, one that follows what this side encodes and one
// that follows what the peer encodes; all packers share the static table and the Huffman tree,
// built once per process by the first packer and never freed. The owner (the connection context,
// or a stream channel for the blocks it writes) creates the packer, calls Init once and then
// passes every header block of the connection through it in wire order, so that both tables stay
// in step with the peer's.
//
// Not thread-safe: one call at a time per packer. Different packers may be used concurrently.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>

#include "base/iobuf_appender.h"
#include "base/iobuf_bytes_iterator.h"
#include "zelno-rpc/describable.h"

namespace zelno {
namespace rpc {

enum HeaderIndexPolicy {
    // Literal with incremental indexing: the field enters both dynamic tables.
    HPACK_INDEX_HEADER = 0,
    // Literal without indexing.
    HPACK_NOT_INDEX_HEADER = 1,
    // Literal never indexed: intermediaries must not index it either (secrets).
    HPACK_NEVER_INDEX_HEADER = 2,
};

struct HPackOptions {
    HPackOptions() : index_policy(HPACK_INDEX_HEADER), encode_name(false), encode_value(false) {}

    HeaderIndexPolicy index_policy;
    bool encode_name;   // Huffman-code the name of a literal
    bool encode_value;  // Huffman-code the value of a literal
};

class IndexTable;

class HPacker : public Describable {
public:
    struct Header {
        Header() {}
        Header(const std::string& name_in, const std::string& value_in)
            : name(name_in), value(value_in) {}

        std::string name;
        std::string value;
    };

    // Builds the process-wide static table and Huffman tree on first use; the packer has no
    // tables until Init.
    HPacker();
    ~HPacker() override;

    // Creates both dynamic tables, once. `max_table_size` is the SETTINGS_HEADER_TABLE_SIZE this
    // side advertises: the largest size the peer may set our decoding table to (never below the
    // protocol's default 4096, which the peer uses until it has seen our settings), and the
    // largest size our encoding table will ever use. The encoding table starts at the smaller of
    // `max_table_size` and 4096, the peer's default. Returns 0, or -1 after logging at ERROR;
    // the packer is unusable after a failure.
    int Init(size_t max_table_size);

    // Follows the peer's SETTINGS_HEADER_TABLE_SIZE: the encoding table shrinks or grows to the
    // smaller of `peer_header_table_size` and the size given to Init, and the next Encode first
    // writes the dynamic table size updates that tell the peer's decoder. Call it between header
    // blocks only, never while a block is being encoded.
    void ApplyPeerHeaderTableSize(uint32_t peer_header_table_size);

    // Appends the representation of one header field to `out`: indexed when the static or the
    // encoding table holds the same name and value, else a literal as the options say, naming a
    // table entry where one has the name. The name is written in lower case. A pending table
    // size update (see ApplyPeerHeaderTableSize) is written first, so the first field of a block
    // must be encoded through this packer right after the block starts.
    void Encode(base::IOBufAppender* out, const Header& header, const HPackOptions& options);

    // Decodes the next header field at `it` into *header, name in lower case when it was
    // literal. Returns:
    //   > 0: a field was decoded; the count of bytes consumed (with any table size updates before
    //        it) and `it` is advanced past them;
    //   0:   the input ended before a whole field (nothing left, or an index, name or value cut
    //        short); `it` is past the table size updates read (they are applied) and at the
    //        start of the cut field, so the caller can keep the bytes left and decode them again
    //        once more bytes have arrived;
    //   -1:  malformed input, logged at ERROR; entries added before stay in the decoding table.
    ssize_t Decode(base::IOBufBytesIterator& it, Header* header);

    // "encode_table=" and "decode_table=" with each table's one-line dump ("null" before Init).
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

private:
    ssize_t DecodeWithKnownPrefix(base::IOBufBytesIterator& it, Header* header, uint8_t prefix_size);
    const Header* HeaderAt(int index) const;
    void EncodePendingSizeUpdates(base::IOBufAppender* out);

    std::unique_ptr<IndexTable> _encode_table;
    std::unique_ptr<IndexTable> _decode_table;
    // The size given to Init: the encoding table never grows past it.
    size_t _encode_size_limit;
    // The largest size a table size update may set the decoding table to.
    size_t _decode_size_limit;
    // Table size updates owed to the peer: the smallest size the encoding table had since the
    // last block and, after it, the present one.
    bool _has_pending_size_update;
    size_t _min_size_since_update;

    HPacker(const HPacker&) = delete;
    HPacker& operator=(const HPacker&) = delete;
};

// The integer and string codecs of HPACK, for the packer and its tests.
namespace hpack {

// The largest integer (a length or an index) that DecodeInteger accepts: 10 MiB - 1.
const uint32_t MAX_DECODED_INTEGER = 0x9fffff;

// Appends `value` with an N-bit prefix (N = prefix_size, 1 to 8); the bits above the prefix in
// the first byte are `msb`.
void EncodeInteger(base::IOBufAppender* out, uint8_t msb, uint8_t prefix_size, uint32_t value);

// Reads an integer with an N-bit prefix at `it`, advancing it. Returns the bytes consumed; 0 when
// the input ends first (`it` may have moved); -1, logged as "Source stream is likely malformed",
// when the value exceeds MAX_DECODED_INTEGER.
ssize_t DecodeInteger(base::IOBufBytesIterator& it, uint8_t prefix_size, uint32_t* value);

// Appends a string literal, Huffman-coded when `huffman_encoding`; with `lowercase` the bytes A to
// Z are written as a to z.
void EncodeString(base::IOBufAppender* out, const std::string& s, bool huffman_encoding,
                  bool lowercase);

// Reads a string literal at `it` into *s, advancing it. Returns the bytes consumed; 0 when the
// input ends first; -1 when malformed (a bad length, or Huffman bits that are no valid string).
ssize_t DecodeString(base::IOBufBytesIterator& it, std::string* s);

// Lower-cases the ASCII letters A to Z of *s in place; other bytes stay.
void tolower(std::string* s);

}  // namespace hpack

}  // namespace rpc
}  // namespace zelno
