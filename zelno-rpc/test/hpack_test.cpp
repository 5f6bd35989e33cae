// The HPACK coder: the examples of RFC 7541 Appendix C both ways, the table rules (indexes,
// eviction, size limits and size updates), malformed and cut input.

#include "zelno-rpc/details/hpack.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "zelno-rpc/test/h2_test_util.h"

namespace zelno {
namespace rpc {

// Found by argument-dependent lookup from the gtest assertions.
bool operator==(const HPacker::Header& a, const HPacker::Header& b) {
    return a.name == b.name && a.value == b.value;
}

std::ostream& operator<<(std::ostream& os, const HPacker::Header& h) {
    return os << h.name << ": " << h.value;
}

namespace {

using HeaderList = std::vector<HPacker::Header>;
using testutil::FromHex;
using testutil::LogCapture;
using testutil::ToHex;

HPackOptions Options(HeaderIndexPolicy policy, bool huffman) {
    HPackOptions options;
    options.index_policy = policy;
    options.encode_name = huffman;
    options.encode_value = huffman;
    return options;
}

std::string EncodeBlock(HPacker* packer, const HeaderList& headers,
                        const HPackOptions& options = HPackOptions()) {
    base::IOBufAppender appender;
    for (const HPacker::Header& h : headers) {
        packer->Encode(&appender, h, options);
    }
    base::IOBuf out;
    appender.move_to(out);
    return ToHex(out);
}

enum DecodeOutcome { DECODED_ALL, MALFORMED, INCOMPLETE };

// Decodes a whole block the way a connection does: fields until the bytes end.
DecodeOutcome DecodeBlock(HPacker* packer, const std::string& hex, HeaderList* headers) {
    const base::IOBuf block = FromHex(hex);
    base::IOBufBytesIterator it(block);
    headers->clear();
    while (it.bytes_left() > 0) {
        HPacker::Header h;
        const ssize_t n = packer->Decode(it, &h);
        if (n < 0) {
            return MALFORMED;
        }
        if (n == 0) {
            return it.bytes_left() == 0 ? DECODED_ALL : INCOMPLETE;
        }
        headers->push_back(h);
    }
    return DECODED_ALL;
}

std::string Describe(const HPacker& packer) {
    std::ostringstream os;
    DescribeOptions options;
    options.verbose = false;
    packer.Describe(os, options);
    return os.str();
}

// The one-line dumps of each table.
std::string EncodeTable(const HPacker& packer) {
    const std::string text = Describe(packer);
    return text.substr(0, text.find(" decode_table="));
}
std::string DecodeTable(const HPacker& packer) {
    const std::string text = Describe(packer);
    return text.substr(text.find("decode_table="));
}

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One header block of an example with the headers it carries and the dynamic table's size after
// it (HPACK units).
struct ExampleBlock {
    const char* hex;
    HeaderList headers;
    size_t table_size;
};

const HeaderList kRequest1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const HeaderList kRequest2 = {{":method", "GET"},
                              {":scheme", "http"},
                              {":path", "/"},
                              {":authority", "www.example.com"},
                              {"cache-control", "no-cache"}};
const HeaderList kRequest3 = {{":method", "GET"},
                              {":scheme", "https"},
                              {":path", "/index.html"},
                              {":authority", "www.example.com"},
                              {"custom-key", "custom-value"}};
const HeaderList kResponse1 = {{":status", "302"},
                               {"cache-control", "private"},
                               {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                               {"location", "https://www.example.com"}};
const HeaderList kResponse2 = {{":status", "307"},
                               {"cache-control", "private"},
                               {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                               {"location", "https://www.example.com"}};
const HeaderList kResponse3 = {
    {":status", "200"},
    {"cache-control", "private"},
    {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
    {"location", "https://www.example.com"},
    {"content-encoding", "gzip"},
    {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

struct Example {
    const char* name;
    size_t table_size;
    bool huffman;
    std::vector<ExampleBlock> blocks;
};

// RFC 7541, C.3 to C.6.
const std::vector<Example>& Examples() {
    static const std::vector<Example> examples = {
        {"C.3 requests",
         4096,
         false,
         {{"828684410f7777772e6578616d706c652e636f6d", kRequest1, 57},
          {"828684be58086e6f2d6361636865", kRequest2, 110},
          {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kRequest3, 164}}},
        {"C.4 requests with Huffman",
         4096,
         true,
         {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", kRequest1, 57},
          {"828684be5886a8eb10649cbf", kRequest2, 110},
          {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kRequest3, 164}}},
        {"C.5 responses",
         256,
         false,
         {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a3231"
           "20474d546e1768747470733a2f2f7777772e6578616d706c652e636f6d",
           kResponse1, 222},
          {"4803333037c1c0bf", kResponse2, 222},
          {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a6970"
           "7738666f6f3d4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d61"
           "67653d333630303b2076657273696f6e3d31",
           kResponse3, 215}}},
        {"C.6 responses with Huffman",
         256,
         true,
         {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad"
           "171863c78f0b97c8e9ae82ae43d3",
           kResponse1, 222},
          {"4883640effc1c0bf", kResponse2, 222},
          {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2"
           "e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
           kResponse3, 215}}},
    };
    return examples;
}

// The examples assume a table of 256 bytes on both sides; the protocol's default is 4096, so our
// encoder announces the smaller table at the start of its first block.
const char kSizeUpdateTo256[] = "3fe101";

TEST(HPackerTest, EncodesTheRfcExamples) {
    for (const Example& example : Examples()) {
        SCOPED_TRACE(example.name);
        HPacker packer;
        ASSERT_EQ(0, packer.Init(example.table_size));
        const HPackOptions options = Options(HPACK_INDEX_HEADER, example.huffman);
        for (size_t i = 0; i < example.blocks.size(); ++i) {
            std::string expected = example.blocks[i].hex;
            if (i == 0 && example.table_size == 256) {
                expected = kSizeUpdateTo256 + expected;
            }
            EXPECT_EQ(expected, EncodeBlock(&packer, example.blocks[i].headers, options))
                << "block " << i;
        }
    }
}

TEST(HPackerTest, DecodesTheRfcExamplesWithTheirTableSizes) {
    for (const Example& example : Examples()) {
        SCOPED_TRACE(example.name);
        HPacker packer;
        ASSERT_EQ(0, packer.Init(4096));
        if (example.table_size != 4096) {
            HeaderList none;
            ASSERT_EQ(DECODED_ALL, DecodeBlock(&packer, kSizeUpdateTo256, &none));
            EXPECT_TRUE(none.empty());
        }
        for (const ExampleBlock& block : example.blocks) {
            HeaderList decoded;
            ASSERT_EQ(DECODED_ALL, DecodeBlock(&packer, block.hex, &decoded)) << block.hex;
            EXPECT_EQ(block.headers, decoded);
            EXPECT_TRUE(Holds(DecodeTable(packer),
                              " size=" + std::to_string(block.table_size) + " "))
                << DecodeTable(packer);
        }
    }
}

TEST(HPackerTest, DecodesTheRfcFieldRepresentations) {
    struct Case {
        const char* hex;
        HPacker::Header header;
        size_t table_entries;
    } cases[] = {
        // C.2.1 to C.2.4: with indexing, without indexing, never indexed, indexed.
        {"400a637573746f6d2d6b65790d637573746f6d2d686561646572", {"custom-key", "custom-header"},
         1},
        {"040c2f73616d706c652f70617468", {":path", "/sample/path"}, 0},
        {"100870617373776f726406736563726574", {"password", "secret"}, 0},
        {"82", {":method", "GET"}, 0},
    };
    for (const Case& c : cases) {
        HPacker packer;
        ASSERT_EQ(0, packer.Init(4096));
        HeaderList decoded;
        ASSERT_EQ(DECODED_ALL, DecodeBlock(&packer, c.hex, &decoded)) << c.hex;
        ASSERT_EQ(1u, decoded.size());
        EXPECT_EQ(c.header, decoded[0]);
        EXPECT_TRUE(Holds(DecodeTable(packer), "add_times=" + std::to_string(c.table_entries)))
            << DecodeTable(packer);
    }
}

TEST(HPackerTest, EncodesTheRfcFieldRepresentations) {
    struct Case {
        HeaderIndexPolicy policy;
        HPacker::Header header;
        const char* hex;
    } cases[] = {
        {HPACK_INDEX_HEADER, {"custom-key", "custom-header"},
         "400a637573746f6d2d6b65790d637573746f6d2d686561646572"},
        {HPACK_NOT_INDEX_HEADER, {":path", "/sample/path"}, "040c2f73616d706c652f70617468"},
        {HPACK_NEVER_INDEX_HEADER, {"password", "secret"}, "100870617373776f726406736563726574"},
        {HPACK_INDEX_HEADER, {":method", "GET"}, "82"},
        // Names are written in lower case, also after an index of a static name.
        {HPACK_NOT_INDEX_HEADER, {"X-Trace", "1"}, "0007782d747261636501" "31"},
        {HPACK_NOT_INDEX_HEADER, {"Content-Type", "a"}, "0f100161"},
        // An empty value is never indexed, but the name still is.
        {HPACK_INDEX_HEADER, {":authority", ""}, "4100"},
    };
    for (const Case& c : cases) {
        HPacker packer;
        ASSERT_EQ(0, packer.Init(4096));
        EXPECT_EQ(c.hex, EncodeBlock(&packer, {c.header}, Options(c.policy, false)))
            << c.header;
    }
}

TEST(HPackerTest, RepeatedHeadersBecomeIndexes) {
    HPacker packer;
    ASSERT_EQ(0, packer.Init(4096));
    EXPECT_EQ("4100", EncodeBlock(&packer, {{":authority", ""}}));
    EXPECT_TRUE(Holds(EncodeTable(packer), "header_queue.size=1 header_index.size=0"));
    // An empty value is never indexed as a header: the field is written again, naming the
    // static entry, which is looked up first.
    EXPECT_EQ("4100", EncodeBlock(&packer, {{":authority", ""}}));

    HPacker other;
    ASSERT_EQ(0, other.Init(4096));
    EXPECT_EQ("40017801" "79", EncodeBlock(&other, {{"x", "y"}}));
    EXPECT_EQ("be", EncodeBlock(&other, {{"x", "y"}}));
    EXPECT_EQ("be", EncodeBlock(&other, {{"X", "y"}}));
    // Never-indexed fields are written as literals whatever the tables hold, naming index 62
    // with a 4-bit prefix.
    EXPECT_EQ("1f2f0179",
              EncodeBlock(&other, {{"x", "y"}}, Options(HPACK_NEVER_INDEX_HEADER, false)));
}

TEST(HPackerTest, EvictionKeepsNewerMappings) {
    HPacker packer;
    ASSERT_EQ(0, packer.Init(4096));
    const std::string v1(1000, '1'), v2(1000, '2'), v3(1000, '3'), v4(1000, '4');
    EncodeBlock(&packer, {{"x", v1}});  // id 0
    EncodeBlock(&packer, {{"x", v2}});  // id 1, named by index 62
    EncodeBlock(&packer, {{"y", v3}});  // id 2
    EncodeBlock(&packer, {{"z", v4}});  // evicts id 0
    EXPECT_TRUE(Holds(EncodeTable(packer), "add_times=4 max_size=4096 size=3099"))
        << EncodeTable(packer);
    // The name "x" still maps to id 1, now at index 64 (a 6-bit prefix of 63 and 1 more).
    const std::string literal = EncodeBlock(&packer, {{"x", "5"}});
    EXPECT_EQ("7f01", literal.substr(0, 4)) << literal;
    // The evicted header is no longer indexed; the one with id 1 is, at index 65 now.
    EXPECT_EQ("c1", EncodeBlock(&packer, {{"x", v2}}));
    EXPECT_NE("c1", EncodeBlock(&packer, {{"x", v1}}).substr(0, 2));
}

TEST(HPackerTest, OversizedEntryEmptiesTheTable) {
    HPacker encoder;
    ASSERT_EQ(0, encoder.Init(4096));
    HPacker decoder;
    ASSERT_EQ(0, decoder.Init(4096));
    // 1 + 4064 + 32 = 4097 units: larger than the table.
    const HeaderList blocks[] = {{{"a", "b"}}, {{"c", std::string(4064, 'v')}}, {{"d", "e"}},
                                 {{"d", "e"}}};
    const char* expected_prefix[] = {"4001", "4001", "4001", "be"};
    for (size_t i = 0; i < 4; ++i) {
        const std::string hex = EncodeBlock(&encoder, blocks[i]);
        EXPECT_EQ(expected_prefix[i], hex.substr(0, strlen(expected_prefix[i]))) << i;
        HeaderList decoded;
        ASSERT_EQ(DECODED_ALL, DecodeBlock(&decoder, hex, &decoded));
        EXPECT_EQ(blocks[i], decoded);
        if (i == 1) {
            EXPECT_TRUE(Holds(DecodeTable(decoder), "size=0 header_queue.size=0"))
                << DecodeTable(decoder);
        }
    }
}

TEST(HPackerTest, DecodingTableHoldsAsManyEntriesAsItsSizeAllows) {
    // Entries of a one-byte name and an empty value take 33 units: 124 of them fit in 4096.
    HPacker packer;
    ASSERT_EQ(0, packer.Init(4096));
    std::string hex;
    for (int i = 0; i < 124; ++i) {
        hex += "4001" + ToHex(std::string(1, static_cast<char>('a' + i % 26))) + "00";
    }
    HeaderList decoded;
    ASSERT_EQ(DECODED_ALL, DecodeBlock(&packer, hex, &decoded));
    EXPECT_EQ(124u, decoded.size());
    EXPECT_TRUE(Holds(DecodeTable(packer), "size=4092 header_queue.size=124"))
        << DecodeTable(packer);
    // The oldest entry ("a") has the last index: 61 + 124.
    ASSERT_EQ(DECODED_ALL, DecodeBlock(&packer, "ff3a", &decoded));
    EXPECT_EQ(HeaderList({{"a", ""}}), decoded);
    // One more evicts exactly one.
    ASSERT_EQ(DECODED_ALL, DecodeBlock(&packer, "40017a00" "ff3a", &decoded));
    EXPECT_EQ(HeaderList({{"z", ""}, {"b", ""}}), decoded);
    EXPECT_TRUE(Holds(DecodeTable(packer), "size=4092 header_queue.size=124"));
    EXPECT_EQ(MALFORMED, DecodeBlock(&packer, "ff3b", &decoded));
}

TEST(HPackerTest, PeerTableSizeIsAnnouncedBeforeTheNextBlock) {
    HPacker packer;
    ASSERT_EQ(0, packer.Init(4096));
    EncodeBlock(&packer, {{"x", "y"}});
    packer.ApplyPeerHeaderTableSize(0);
    EXPECT_TRUE(Holds(EncodeTable(packer), "max_size=0 size=0 header_queue.size=0"));
    // A size update to 0 and the field again as a literal, not added anywhere.
    EXPECT_EQ("2040017801" "79", EncodeBlock(&packer, {{"x", "y"}}));
    EXPECT_EQ("40017801" "79", EncodeBlock(&packer, {{"x", "y"}}));

    // Shrunk and grown again between blocks: the smallest size first, then the final one.
    packer.ApplyPeerHeaderTableSize(100);
    packer.ApplyPeerHeaderTableSize(4096);
    EXPECT_EQ("3f45" "3fe11f" "82", EncodeBlock(&packer, {{":method", "GET"}}));
    // A peer that allows more than this side's limit changes nothing.
    packer.ApplyPeerHeaderTableSize(1 << 20);
    EXPECT_EQ("82", EncodeBlock(&packer, {{":method", "GET"}}));

    // Our encoder follows the peer's default until told more, up to the size given to Init.
    HPacker large;
    ASSERT_EQ(0, large.Init(65536));
    EXPECT_EQ("82", EncodeBlock(&large, {{":method", "GET"}}));
    large.ApplyPeerHeaderTableSize(65536);
    EXPECT_EQ("3fe1ff03" "82", EncodeBlock(&large, {{":method", "GET"}}));

    // A table smaller than the protocol's default is announced in the first block.
    HPacker small;
    ASSERT_EQ(0, small.Init(0));
    EXPECT_EQ("20" "82", EncodeBlock(&small, {{":method", "GET"}}));
}

TEST(HPackerTest, SizeUpdatesAreBoundedByTheAdvertisedSize) {
    struct Case {
        size_t advertised;
        const char* update_hex;
        bool accepted;
    } cases[] = {
        {4096, "3fe11f", true},    // 4096
        {4096, "3fe21f", false},   // 4097
        {4096, "20", true},        // 0
        {65536, "3fe1ff03", true},  // 65536
        {65536, "3fe2ff03", false},  // 65537
        // The peer may use the default table until it has seen our settings.
        {1024, "3fe11f", true},
    };
    for (const Case& c : cases) {
        HPacker packer;
        ASSERT_EQ(0, packer.Init(c.advertised));
        LogCapture log;
        HeaderList decoded;
        const std::string block = std::string(c.update_hex) + "82";
        EXPECT_EQ(c.accepted ? DECODED_ALL : MALFORMED, DecodeBlock(&packer, block, &decoded))
            << c.advertised << " " << c.update_hex;
        if (!c.accepted) {
            EXPECT_TRUE(log.Contains("Invalid max_size="));
        }
    }

    HPacker packer;
    ASSERT_EQ(0, packer.Init(4096));
    HeaderList decoded;
    ASSERT_EQ(DECODED_ALL, DecodeBlock(&packer, "40017801" "79" "4001780179", &decoded));
    EXPECT_TRUE(Holds(DecodeTable(packer), "header_queue.size=2"));
    ASSERT_EQ(DECODED_ALL, DecodeBlock(&packer, "20" "82", &decoded));
    EXPECT_TRUE(Holds(DecodeTable(packer), "max_size=0 size=0 header_queue.size=0"));
    LogCapture log;
    EXPECT_EQ(MALFORMED, DecodeBlock(&packer, "3fe21f", &decoded));
    EXPECT_TRUE(log.Contains("Invalid max_size=4097"));
}

TEST(HPackerTest, MalformedInputFailsWithItsReason) {
    struct Case {
        const char* hex;
        const char* message;  // null: fails without a message
    } cases[] = {
        {"80", "No header at index=0"},
        {"be", "No header at index=62"},
        {"7e0161", "No header at index=62"},
        // Literal names in Huffman form: "a" is 00011 and must be padded with ones.
        {"00811e00", nullptr},
        {"0082" "1fff" "00", nullptr},
        {"0084ffffffff00", "Decoder stream reaches EOS"},
        {"ffffffff7f", "Source stream is likely malformed"},
        {"400000", "Empty header name to index"},
    };
    for (const Case& c : cases) {
        HPacker packer;
        ASSERT_EQ(0, packer.Init(4096));
        LogCapture log;
        HeaderList decoded;
        EXPECT_EQ(MALFORMED, DecodeBlock(&packer, c.hex, &decoded)) << c.hex;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Contains(c.message)) << c.hex;
        }
    }
    HPacker packer;
    ASSERT_EQ(0, packer.Init(4096));
    HeaderList decoded;
    ASSERT_EQ(DECODED_ALL, DecodeBlock(&packer, "00811f00", &decoded));
    EXPECT_EQ(HeaderList({{"a", ""}}), decoded);
}

TEST(HPackerTest, LiteralNamesAreLowerCased) {
    HPacker packer;
    ASSERT_EQ(0, packer.Init(4096));
    HeaderList decoded;
    // "Content-Type: x" with a literal name, then the same name from the table.
    ASSERT_EQ(DECODED_ALL,
              DecodeBlock(&packer, "400c436f6e74656e742d547970650178" "7e0179", &decoded));
    EXPECT_EQ(HeaderList({{"content-type", "x"}, {"content-type", "y"}}), decoded);
}

TEST(HPackerTest, FieldsCutShortAreLeftForMoreBytes) {
    HPacker encoder;
    ASSERT_EQ(0, encoder.Init(4096));
    // The block starts with a table size update, which is kept once read.
    encoder.ApplyPeerHeaderTableSize(1000);
    const HeaderList headers = {{"x-long", std::string(300, 'v')}, {":method", "GET"},
                                {"x-huffman", "some text"}};
    HPackOptions huffman = Options(HPACK_INDEX_HEADER, true);
    std::string hex = EncodeBlock(&encoder, {headers[0], headers[1]});
    hex += EncodeBlock(&encoder, {headers[2]}, huffman);
    const base::IOBuf whole = FromHex(hex);
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        HPacker decoder;
        ASSERT_EQ(0, decoder.Init(4096));
        base::IOBuf first;
        base::IOBuf rest = whole;
        rest.cutn(&first, cut);
        HeaderList decoded;
        base::IOBuf pending = first;
        {
            base::IOBufBytesIterator it(pending);
            HPacker::Header h;
            ssize_t n;
            while ((n = decoder.Decode(it, &h)) > 0) {
                decoded.push_back(h);
            }
            ASSERT_EQ(0, n) << "cut=" << cut;
            base::IOBuf consumed;
            pending.cutn(&consumed, pending.size() - it.bytes_left());
        }
        pending.append(rest);
        base::IOBufBytesIterator it(pending);
        HPacker::Header h;
        ssize_t n;
        while ((n = decoder.Decode(it, &h)) > 0) {
            decoded.push_back(h);
        }
        ASSERT_EQ(0, n);
        EXPECT_EQ(0u, it.bytes_left());
        EXPECT_EQ(headers, decoded) << "cut=" << cut;
    }
}

TEST(HPackerTest, DescribesBothTables) {
    HPacker packer;
    DescribeOptions options;
    options.verbose = false;
    std::ostringstream before;
    packer.Describe(before, options);
    EXPECT_EQ("encode_table=null decode_table=null", before.str());

    ASSERT_EQ(0, packer.Init(4096));
    EncodeBlock(&packer, {{"x", "y"}});
    std::ostringstream after;
    options.verbose = true;
    packer.Describe(after, options);
    EXPECT_EQ(
        "\nencode_table={start_index=62 need_indexes=1 add_times=1 max_size=4096 size=34 "
        "header_queue.size=1 header_index.size=1 name_index.size=1}\n"
        "decode_table={start_index=62 need_indexes=0 add_times=0 max_size=4096 size=0 "
        "header_queue.size=0 header_index.size=0 name_index.size=0}\n",
        after.str());
}

TEST(HPackCodecTest, IntegersOfTheRfcExamples) {
    struct Case {
        uint8_t prefix_size;
        uint32_t value;
        const char* hex;
    } cases[] = {
        {5, 10, "0a"},       // C.1.1
        {5, 1337, "1f9a0a"},  // C.1.2
        {8, 42, "2a"},       // C.1.3
        {7, 127, "7f00"},
        {7, hpack::MAX_DECODED_INTEGER, "7f80ffff04"},
    };
    for (const Case& c : cases) {
        base::IOBufAppender appender;
        hpack::EncodeInteger(&appender, 0, c.prefix_size, c.value);
        base::IOBuf out;
        appender.move_to(out);
        EXPECT_EQ(c.hex, ToHex(out));
        base::IOBufBytesIterator it(out);
        uint32_t value = 0;
        EXPECT_EQ(static_cast<ssize_t>(out.size()), hpack::DecodeInteger(it, c.prefix_size, &value));
        EXPECT_EQ(c.value, value);
    }
    struct Bad {
        const char* hex;
        ssize_t result;
    } bad[] = {
        {"", 0},
        {"7f", 0},
        {"7f80", 0},
        {"7f81ffff04", -1},      // 10485760
        {"7f8080808000", 6},     // 127 with zero padding up to the fifth group
        {"7f808080808000", -1},  // zero padding past it
    };
    for (const Bad& b : bad) {
        const base::IOBuf in = FromHex(b.hex);
        base::IOBufBytesIterator it(in);
        uint32_t value = 0;
        EXPECT_EQ(b.result, hpack::DecodeInteger(it, 7, &value)) << b.hex;
    }
}

TEST(HPackCodecTest, StringsRoundTripWithAndWithoutHuffman) {
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) {
        all_bytes.push_back(static_cast<char>(i));
    }
    const std::string texts[] = {"", "a", "www.example.com", "Mixed-Case", all_bytes};
    for (const std::string& text : texts) {
        for (bool huffman : {false, true}) {
            for (bool lowercase : {false, true}) {
                base::IOBufAppender appender;
                hpack::EncodeString(&appender, text, huffman, lowercase);
                base::IOBuf out;
                appender.move_to(out);
                base::IOBufBytesIterator it(out);
                std::string decoded;
                EXPECT_EQ(static_cast<ssize_t>(out.size()), hpack::DecodeString(it, &decoded));
                std::string expected = text;
                if (lowercase) {
                    hpack::tolower(&expected);
                }
                EXPECT_EQ(expected, decoded) << huffman << lowercase;
            }
        }
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
