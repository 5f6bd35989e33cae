// Our HPACK coder against python3-hpack: it decodes the blocks we encode and we decode the blocks
// it encodes, with and without Huffman coding, across dynamic-table eviction and size updates.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "zelno-rpc/details/hpack.h"
#include "zelno-rpc/test/h2_test_util.h"

namespace zelno {
namespace rpc {
namespace {

using testutil::FromHex;
using testutil::ToHex;

struct Field {
    std::string name;
    std::string value;
    HeaderIndexPolicy policy;
};
// A block, or a change of the table size when `resize_to` is not negative.
struct Block {
    std::vector<Field> fields;
    long resize_to = -1;
};

int StressFactor() { return getenv("TOVRA_STRESS") != nullptr ? 20 : 1; }

// Runs the reference script with `input` on its standard input; its output, and its exit status
// into *status.
std::string RunReference(const std::string& args, const std::string& input, int* status) {
    // Test cases run as processes of their own, at the same time: each takes a file of its own.
    std::string input_path = testing::TempDir() + "hpack_interop_XXXXXX";
    const int fd = mkstemp(&input_path[0]);
    if (fd < 0) {
        *status = -1;
        return "mkstemp failed";
    }
    close(fd);
    {
        std::ofstream out(input_path);
        out << input;
    }
    const std::string command = std::string(TOVRA_PYTHON3) + " " + ZELNO_RPC_HPACK_INTEROP_SCRIPT +
                                " " + args + " < " + input_path + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        output.append(buf, n);
    }
    *status = pclose(pipe);
    remove(input_path.c_str());
    return output;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string Lower(std::string s) {
    hpack::tolower(&s);
    return s;
}

// The reference's text form of decoded fields, names in lower case.
std::string ItemsOf(const std::vector<Field>& fields) {
    std::string items;
    for (const Field& f : fields) {
        items += (items.empty() ? "" : " ") + ToHex(Lower(f.name)) + ":" + ToHex(f.value);
    }
    return items;
}

// Random blocks with the fields a connection sees: static names and values, repeated custom
// fields that the dynamic table serves, names in mixed case, binary values, and now and then a
// field larger than the whole table or a change of its size.
class BlockMaker {
public:
    explicit BlockMaker(unsigned seed) : _rng(seed) {}

    std::vector<Block> Make(int count) {
        std::vector<Block> blocks;
        for (int i = 0; i < count; ++i) {
            if (i > 0 && Pick(12) == 0) {
                Block resize;
                const long sizes[] = {0, 256, 1000, 4096};
                resize.resize_to = sizes[Pick(3)];
                blocks.push_back(resize);
            }
            Block block;
            for (int n = 1 + Pick(9); n > 0; --n) {
                block.fields.push_back(MakeField());
            }
            blocks.push_back(block);
        }
        return blocks;
    }

private:
    int Pick(int max) { return std::uniform_int_distribution<int>(0, max)(_rng); }

    std::string Text(size_t length, bool binary) {
        std::string s;
        for (size_t i = 0; i < length; ++i) {
            s.push_back(binary ? static_cast<char>(Pick(255))
                               : "abcdefghijklmnopqrstuvwxyz0123456789-"[Pick(36)]);
        }
        return s;
    }

    Field MakeField() {
        static const char* const kStatic[][2] = {
            {":method", "GET"},          {":method", "POST"},     {":path", "/"},
            {":scheme", "https"},        {":status", "200"},      {"accept-encoding", "gzip, deflate"},
            {"content-type", "application/grpc"}, {"te", "trailers"}, {"user-agent", "zrpc"},
            {"X-Mixed-Case", "Value"},   {"grpc-status", "0"},    {"x-request-id", "42"},
        };
        const HeaderIndexPolicy policies[] = {HPACK_INDEX_HEADER, HPACK_INDEX_HEADER,
                                              HPACK_INDEX_HEADER, HPACK_NOT_INDEX_HEADER,
                                              HPACK_NEVER_INDEX_HEADER};
        Field f;
        f.policy = policies[Pick(4)];
        switch (Pick(9)) {
        case 0:
        case 1:
        case 2:
        case 3: {
            const auto& row = kStatic[Pick(11)];
            f.name = row[0];
            f.value = row[1];
            break;
        }
        case 4:
            f.name = kStatic[Pick(11)][0];
            f.value = Text(Pick(40), Pick(1) == 0);
            break;
        case 5:
            f.name = "x-" + Text(1 + Pick(20), false);
            f.value = Text(Pick(300), true);
            break;
        case 6:
            f.name = "x-big";
            f.value = Text(4100 + Pick(100), false);
            break;
        default:
            f.name = "x-repeated-" + std::to_string(Pick(15));
            f.value = std::to_string(Pick(3));
            break;
        }
        return f;
    }

    std::mt19937 _rng;
};

TEST(HPackInteropTest, ReferenceDecodesOurBlocks) {
    const std::vector<Block> blocks = BlockMaker(20240501).Make(300 * StressFactor());
    for (int huffman = 0; huffman < 4; ++huffman) {
        SCOPED_TRACE("huffman names " + std::to_string(huffman & 1) + " values " +
                     std::to_string(huffman >> 1));
        HPacker packer;
        ASSERT_EQ(0, packer.Init(4096));
        std::string input;
        std::vector<std::string> expected;
        for (const Block& block : blocks) {
            if (block.resize_to >= 0) {
                packer.ApplyPeerHeaderTableSize(static_cast<uint32_t>(block.resize_to));
                continue;
            }
            base::IOBufAppender appender;
            for (const Field& f : block.fields) {
                HPackOptions options;
                options.index_policy = f.policy;
                options.encode_name = huffman & 1;
                options.encode_value = huffman & 2;
                packer.Encode(&appender, HPacker::Header(f.name, f.value), options);
            }
            base::IOBuf out;
            appender.move_to(out);
            input += ToHex(out) + "\n";
            expected.push_back(ItemsOf(block.fields));
        }
        int status = 0;
        const std::string output = RunReference("decode", input, &status);
        ASSERT_EQ(0, status) << output;
        const std::vector<std::string> decoded = Lines(output);
        ASSERT_EQ(expected.size(), decoded.size()) << output.substr(0, 2000);
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(expected[i], decoded[i]) << "block " << i;
        }
    }
}

TEST(HPackInteropTest, WeDecodeReferenceBlocks) {
    const std::vector<Block> blocks = BlockMaker(7).Make(300 * StressFactor());
    std::string input;
    std::vector<std::string> expected;
    for (const Block& block : blocks) {
        if (block.resize_to >= 0) {
            input += "#size " + std::to_string(block.resize_to) + "\n";
            continue;
        }
        std::string items;
        for (const Field& f : block.fields) {
            items += std::string(items.empty() ? "" : " ") +
                     (f.policy == HPACK_NEVER_INDEX_HEADER ? "!" : "") + ToHex(f.name) + ":" +
                     ToHex(f.value);
        }
        input += items + "\n";
        expected.push_back(ItemsOf(block.fields));
    }
    for (const char* huffman : {"no", "yes"}) {
        SCOPED_TRACE(std::string("huffman ") + huffman);
        int status = 0;
        const std::string output =
            RunReference(std::string("encode --huffman ") + huffman, input, &status);
        ASSERT_EQ(0, status) << output;
        const std::vector<std::string> encoded = Lines(output);
        ASSERT_EQ(expected.size(), encoded.size()) << output.substr(0, 2000);
        HPacker packer;
        ASSERT_EQ(0, packer.Init(4096));
        for (size_t i = 0; i < encoded.size(); ++i) {
            const base::IOBuf block = FromHex(encoded[i]);
            base::IOBufBytesIterator it(block);
            std::vector<Field> fields;
            HPacker::Header h;
            ssize_t n;
            while ((n = packer.Decode(it, &h)) > 0) {
                fields.push_back(Field{h.name, h.value, HPACK_INDEX_HEADER});
            }
            ASSERT_EQ(0, n) << "block " << i;
            ASSERT_EQ(0u, it.bytes_left()) << "block " << i;
            ASSERT_EQ(expected[i], ItemsOf(fields)) << "block " << i;
        }
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
