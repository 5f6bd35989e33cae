// The Huffman code of HPACK header strings: the fixed code table, the decoding tree built from it,
// and a bit-by-bit decoder and a byte-run encoder over it.
//
// The table and the tree are process-wide constants: the tree is built once, on first use under a
// once-only guard, and never freed; afterwards any number of threads read it without locks.
// Encoders and decoders are short-lived values owned by one caller at a time.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/iobuf_appender.h"

namespace zelno {
namespace rpc {

// One symbol's code: the bits right-aligned in `code`, `bit_len` of them (5 to 30).
struct HuffmanCode {
    uint32_t code;
    uint32_t bit_len;
};

// Symbol 256 of the code: end of string, never valid inside a string.
const int HPACK_HUFFMAN_EOS = 256;

// The 257 codes of the HPACK Huffman code, indexed by byte value, EOS last. The code is canonical:
// codes of one length are consecutive in symbol order.
extern const HuffmanCode s_huffman_table[HPACK_HUFFMAN_EOS + 1];

// A binary tree over a flat array of nodes addressed by 1-based 16-bit ids.
class HuffmanTree {
public:
    typedef uint16_t NodeId;
    enum ConstValue { NULL_NODE = 0, ROOT_NODE = 1, INVALID_VALUE = 2147483647 };

    struct HuffmanNode {
        NodeId left_child;
        NodeId right_child;
        int32_t value;  // the symbol of a leaf, INVALID_VALUE for an inner node
    };

    // A tree with the root alone.
    HuffmanTree();

    // Adds the leaf of `symbol` at the path spelt by `code`, from its most significant bit, 1 to the
    // right. A code that runs through a leaf or ends on an inner node with children is a fatal
    // check (a broken code table).
    void AddLeafNode(int32_t symbol, const HuffmanCode& code);

    const HuffmanNode& node(NodeId id) const { return _node_memory[id - 1]; }

private:
    NodeId AppendInnerNode();

    std::vector<HuffmanNode> _node_memory;
};

// The decoding tree of s_huffman_table, built on first call. Thread-safe.
const HuffmanTree& HpackHuffmanTree();

// Decodes one Huffman-coded string byte by byte into *out (appended to). Check Finish() after the
// last byte: a string is valid only when it ends on a symbol boundary or within the first seven
// bits of the EOS code.
class HuffmanDecoder {
public:
    HuffmanDecoder(std::string* out, const HuffmanTree* tree);

    // Feeds eight bits, most significant first. 0, or -1 (logged at ERROR) when the bits reach a
    // missing child or the EOS symbol; the decoder is unusable afterwards.
    int Decode(uint8_t byte);
    // 0 when the bits fed end acceptably, -1 when the padding is longer than seven bits or holds
    // a 0 bit. Logs nothing.
    int Finish() const;

private:
    std::string* _out;
    const HuffmanTree* _tree;
    HuffmanTree::NodeId _cur_node;
    uint16_t _cur_depth;  // bits read since the last symbol
    bool _padding;        // every bit read since the last symbol was 1
};

// Writes the Huffman form of byte runs into an appender, padding the last byte with 1 bits (the
// start of EOS) on Finish(). Call Finish() exactly once, after the last run.
class HuffmanEncoder {
public:
    explicit HuffmanEncoder(base::IOBufAppender* out);

    void Encode(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            Encode(static_cast<uint8_t>(data[i]));
        }
    }
    void Encode(uint8_t byte) {
        const HuffmanCode& code = s_huffman_table[byte];
        _bits = (_bits << code.bit_len) | code.code;
        _bit_count += code.bit_len;
        while (_bit_count >= 8) {
            _bit_count -= 8;
            _out->push_back(static_cast<char>(_bits >> _bit_count));
            ++_out_bytes;
        }
    }
    // Pads and writes the partial byte, if any.
    void Finish();
    // Bytes written so far.
    uint32_t out_bytes() const { return _out_bytes; }

private:
    base::IOBufAppender* _out;
    // Pending bits are the low _bit_count bits (fewer than 8 between calls); the bits above them
    // are stale and shifted out.
    uint64_t _bits;
    uint32_t _bit_count;
    uint32_t _out_bytes;
};

// Number of bytes that the Huffman form of `n` bytes at `data` takes (padding included).
// With `lowercase` the bytes A to Z are counted as a to z.
size_t HuffmanEncodedSize(const char* data, size_t n, bool lowercase);

}  // namespace rpc
}  // namespace zelno
