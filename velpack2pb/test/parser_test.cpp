// The velpack reader: walking objects, arrays and isoarrays over inputs in any chunking, deleted
// items, the conversions and their faults, and malformed input as an error rather than a check.

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "velpack2pb/test/velpack_test_util.h"
#include "velpack2pb/velpack/parser.h"

namespace velpack {
namespace {

using testing::Bytes;
using testing::ChunkedInput;

// The worked example: {id: int32 7, nm: string "ab"}.
const char kExample[] =
    "10 00 16 00 00 00 02 00 00 00 14 03 69 64 00 07 00 00 00 D0 03 03 6E 6D 00 61 62 00";

// A document holding `items` (already encoded) under a count of `count`.
std::string Document(const std::string& items, uint32_t count) {
    std::string doc = Bytes("10 00");
    const uint32_t size = static_cast<uint32_t>(items.size() + 4);
    doc.append(reinterpret_cast<const char*>(&size), 4);
    doc.append(reinterpret_cast<const char*>(&count), 4);
    return doc + items;
}

// The names and printed values of an object's items, as "name=value" joined by commas.
std::string Walk(InputStream* stream, size_t size) {
    std::string out;
    for (ObjectIterator it(stream, size); it; ++it) {
        if (!out.empty()) {
            out += ',';
        }
        out += it->name.as_string() + '=';
        switch (it->value.type()) {
        case FIELD_STRING:
            out += it->value.as_string("s");
            break;
        case FIELD_ARRAY: {
            out += '[';
            for (ArrayIterator item(it->value); item; ++item) {
                out += std::to_string(item->as_int64("item")) + ' ';
            }
            out += ']';
            break;
        }
        default:
            out += std::to_string(it->value.as_int64("n"));
            break;
        }
    }
    return out;
}

TEST(VelpackReaderTest, WalksTheWorkedExampleInAnyChunking) {
    for (int chunk : {0, 1, 2, 3, 5}) {
        ChunkedInput input(Bytes(kExample), chunk);
        const size_t size = unbox(input.stream());
        ASSERT_EQ(22u, size) << chunk;
        ObjectIterator it(input.stream(), size);
        EXPECT_EQ(2u, it.field_count());
        ASSERT_TRUE(it);
        EXPECT_EQ("id", it->name);
        EXPECT_EQ(FIELD_INT32, it->value.type());
        EXPECT_EQ(7, it->value.as_int32("id"));
        ++it;
        ASSERT_TRUE(it);
        EXPECT_EQ("nm", it->name) << chunk;
        EXPECT_EQ(FIELD_STRING, it->value.type());  // bit 7 of the short head is cleared
        EXPECT_EQ("ab", it->value.as_string("nm"));
        ++it;
        EXPECT_FALSE(it);
        EXPECT_TRUE(input.stream()->good());
        EXPECT_EQ(28u, input.stream()->popped_bytes());
    }
}

TEST(VelpackReaderTest, UntouchedValuesAreSkippedAndLongNamesSurviveChunkEdges) {
    const std::string long_name(200, 'n');
    std::string items = Bytes("14") + char(long_name.size() + 1) + long_name + '\0' +
                        Bytes("01 00 00 00") + Bytes("D0 02 03 73 00 78 79 00") +
                        Bytes("21 02 75 00 09");
    for (int chunk : {0, 1, 7}) {
        ChunkedInput input(Document(items, 3), chunk);
        const size_t size = unbox(input.stream());
        std::vector<std::string> names;
        uint64_t last = 0;
        for (ObjectIterator it(input.stream(), size); it; ++it) {
            names.push_back(it->name.as_string());
            if (it->name == "u") {
                last = it->value.as_uint64("u");
            }
        }
        ASSERT_EQ(3u, names.size());
        EXPECT_EQ(long_name, names[0]);
        EXPECT_EQ("s", names[1]);
        EXPECT_EQ(9u, last);
        EXPECT_TRUE(input.stream()->good());
    }
}

TEST(VelpackReaderTest, DeletedItemsAreInvisibleWherever) {
    // Deleted items in each head form: fixed (0x04), short (0x80) and long (0x00).
    const std::string deleted_fixed = Bytes("04 02 64 00 01 02 03 04");
    const std::string deleted_short = Bytes("80 00 02 AA BB");
    const std::string deleted_long = Bytes("00 02 03 00 00 00 64 00 01 02 03");
    const std::string a = Bytes("11 02 61 00 01");
    const std::string b = Bytes("11 02 62 00 02");
    const std::string docs[] = {
        Document(deleted_fixed + a + deleted_short + b + deleted_long, 2),
        Document(a + b + deleted_long + deleted_fixed, 2),
        Document(deleted_long + a + b, 2),
    };
    for (const std::string& doc : docs) {
        for (int chunk : {0, 1}) {
            ChunkedInput input(doc, chunk);
            EXPECT_EQ("a=1,b=2", Walk(input.stream(), unbox(input.stream())));
            EXPECT_TRUE(input.stream()->good());
            EXPECT_EQ(doc.size(), input.stream()->popped_bytes());
        }
    }
    // The same in an array.
    ChunkedInput input(Document(Bytes("20 02 10 00 00 00 76 00 02 00 00 00 04 00 01 00 00 00 "
                                      "11 00 05 11 00 06"),
                                1),
                       1);
    EXPECT_EQ("v=[5 6 ]", Walk(input.stream(), unbox(input.stream())));
}

TEST(VelpackReaderTest, IterationFollowsTheBytesNotTheStoredCount) {
    ChunkedInput input(Document(Bytes("11 02 61 00 01 11 02 62 00 02"), 7));
    ObjectIterator it(input.stream(), unbox(input.stream()));
    EXPECT_EQ(7u, it.field_count());
    int n = 0;
    for (; it; ++it) {
        it->value.as_int32("x");
        ++n;
    }
    EXPECT_EQ(2, n);
    EXPECT_TRUE(input.stream()->good());
}

TEST(VelpackReaderTest, MalformedInputIsAnErrorNeverAFailedCheck) {
    struct Case {
        const char* name;
        std::string doc;
        const char* logged;
    } cases[] = {
        {"value read in part",
         Document(Bytes("20 02 0A 00 00 00 76 00 02 00 00 00 11 00 05 11 00 06 11 02 62 00 02"), 2),
         "value of name=v is not fully consumed"},
        {"item past its object", Document(Bytes("14 02 61 00 01 00"), 1),
         "buffer(size=6) is not enough"},
        {"long head past its object", Document(Bytes("50 02 FF FF FF FF 61 00"), 1),
         "buffer(size=8) is not enough"},
        {"object without its count", Bytes("10 00 02 00 00 00 00 00"), "buffer(size=2) is not enough"},
        {"input shorter than its head says", Document(Bytes("14 02 61 00 01 00 00 00"), 1).substr(0, 14),
         "ends after the input"},
        {"string of size 0", Document(Bytes("D0 02 00 73 00"), 1), "lacks its terminating byte"},
        {"isoarray of a variable type", Document(Bytes("30 02 02 00 00 00 76 00 50 00"), 1),
         "isoarray of string"},
        {"isoarray of ragged width", Document(Bytes("30 02 04 00 00 00 76 00 14 01 02 03"), 1),
         "holds 3 bytes of values"},
    };
    for (const Case& c : cases) {
        for (int chunk : {0, 1}) {
            base::LogCapture log;
            ChunkedInput input(c.doc, chunk);
            const size_t size = unbox(input.stream());
            for (ObjectIterator it(input.stream(), size); it; ++it) {
                if (it->name == "v" && it->value.type() == FIELD_ARRAY) {
                    ArrayIterator item(it->value);
                    item->as_int32("v0");  // the second item is left unread
                } else if (it->value.type() == FIELD_ISOARRAY) {
                    for (ISOArrayIterator item(it->value); item; ++item) {
                        item->as_int64("i");
                    }
                } else if (it->value.type() == FIELD_STRING) {
                    it->value.as_string("s");
                } else {
                    it->value.as_int64("x");
                }
            }
            EXPECT_FALSE(input.stream()->good()) << c.name;
            EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
            EXPECT_FALSE(log.contains("Check failed")) << c.name;
        }
    }
}

TEST(VelpackReaderTest, UnboxAcceptsOnlyAnUnnamedLongObjectHead) {
    struct Case {
        std::string bytes;
        const char* logged;
    } cases[] = {
        {Bytes("90 00 04 00 00 00"), "type=object is not object"},
        {Bytes("20 00 04 00 00 00"), "type=array is not object"},
        {Bytes("10 02 04 00 00 00"), "The object should not have name"},
        {Bytes("10 00 04"), "Input buffer is not enough"},
    };
    for (const Case& c : cases) {
        base::LogCapture log;
        ChunkedInput input(c.bytes);
        EXPECT_EQ(0u, unbox(input.stream()));
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_TRUE(input.stream()->good());
    }
}

// One value of `type` whose bytes are `hex`.
class OneValue {
public:
    OneValue(FieldType type, const std::string& hex)
        : _input(Bytes(hex)), _value(type, _input.stream(), Bytes(hex).size()) {}
    const UnparsedValue& operator*() const { return _value; }
    const UnparsedValue* operator->() const { return &_value; }
    bool good() { return _input.stream()->good(); }

private:
    ChunkedInput _input;
    UnparsedValue _value;
};

TEST(VelpackReaderTest, ConversionsAndTheirFaults) {
    base::LogCapture log;
    {
        OneValue v(FIELD_INT64, "FF FF FF 7F FF FF FF FF");  // -2147483649
        EXPECT_EQ(INT32_MIN, v->as_int32("f"));
        EXPECT_FALSE(v.good());
        EXPECT_TRUE(log.contains("int64=-2147483649 to f underflows"));
    }
    {
        OneValue v(FIELD_INT64, "00 00 00 80 00 00 00 00");  // 2147483648
        EXPECT_EQ(INT32_MAX, v->as_int32("f"));
        EXPECT_TRUE(log.contains("int64=2147483648 to f overflows"));
    }
    {
        OneValue v(FIELD_UINT64, "00 00 00 00 01 00 00 00");  // 4294967296
        EXPECT_EQ(UINT32_MAX, v->as_uint32("f"));
        EXPECT_TRUE(log.contains("uint64=4294967296 to f overflows"));
    }
    {
        OneValue v(FIELD_UINT64, "FF FF FF FF FF FF FF FF");
        EXPECT_EQ(INT64_MAX, v->as_int64("f"));
        EXPECT_FALSE(v.good());
    }
    {
        OneValue v(FIELD_UINT32, "00 5E D0 B2");  // 3000000000
        EXPECT_EQ(INT32_MAX, v->as_int32("f"));
        EXPECT_TRUE(log.contains("uint32=3000000000 to f overflows"));
    }
    {
        OneValue v(FIELD_INT8, "FF");
        EXPECT_EQ(0u, v->as_uint64("f"));
        EXPECT_TRUE(log.contains("Can't set int8=-1 to f"));
    }
    {
        OneValue v(FIELD_DOUBLE, "9A 99 99 99 99 99 F1 3F");  // 1.1
        EXPECT_FALSE(v->as_bool("f"));
        EXPECT_TRUE(log.contains("Can't set double=1.1 to f"));
    }
    {
        OneValue v(FIELD_STRING, "61 00");
        EXPECT_EQ(0, v->as_int32("f"));
        EXPECT_TRUE(log.contains("Can't set type=string to f"));
    }
    {
        OneValue v(FIELD_UINT16, "01 00");
        EXPECT_EQ(0.0, v->as_double("f"));
        EXPECT_TRUE(log.contains("Can't set type=uint16 to f"));
    }
    {
        OneValue v(FIELD_FLOAT, "00 00 C0 3F");
        EXPECT_EQ(0, v->as_int64("f"));
        EXPECT_TRUE(log.contains("Can't set float=1.5 to f"));
    }
    EXPECT_FALSE(log.contains("Check failed"));

    // Conversions that fit.
    EXPECT_TRUE(OneValue(FIELD_INT32, "05 00 00 00")->as_bool("f"));
    EXPECT_EQ(-2, OneValue(FIELD_INT16, "FE FF")->as_int64("f"));
    EXPECT_EQ(65535u, OneValue(FIELD_UINT16, "FF FF")->as_uint32("f"));
    EXPECT_EQ(1, OneValue(FIELD_BOOL, "01")->as_int32("f"));
    EXPECT_EQ(1.1f, OneValue(FIELD_DOUBLE, "9A 99 99 99 99 99 F1 3F")->as_float("f"));
    EXPECT_EQ(1.5, OneValue(FIELD_FLOAT, "00 00 C0 3F")->as_double("f"));
    EXPECT_EQ(2147483647, OneValue(FIELD_UINT32, "FF FF FF 7F")->as_int32("f"));
}

TEST(VelpackReaderTest, StringsAndBinaries) {
    {
        OneValue v(FIELD_STRING, "61 00 62 00");
        std::string text;
        EXPECT_TRUE(v->as_string(&text, "s"));
        EXPECT_EQ(std::string("a\0b", 3), text);
        EXPECT_TRUE(v.good());
    }
    {
        base::LogCapture log;
        OneValue v(FIELD_STRING, "61 62 63 00");
        char buf[2];
        EXPECT_FALSE(v->as_string(buf, sizeof(buf), "s"));
        EXPECT_TRUE(log.contains("Not enough output buffer for s"));
        EXPECT_EQ(0u, v->stream()->popped_bytes());
        char room[3];
        EXPECT_TRUE(v->as_string(room, sizeof(room), "s"));
        EXPECT_EQ("abc", std::string(room, 3));
    }
    {
        OneValue v(FIELD_BINARY, "");
        EXPECT_EQ("", v->as_binary("b"));
        EXPECT_TRUE(v.good());
    }
    {
        // A size claimed far beyond the input: read as far as the input goes, then a fault.
        base::LogCapture log;
        ChunkedInput input(Bytes("61 62"));
        UnparsedValue value(FIELD_BINARY, input.stream(), size_t(1) << 40);
        std::string bytes;
        EXPECT_FALSE(value.as_binary(&bytes, "b"));
        EXPECT_EQ("ab", bytes);
        EXPECT_FALSE(input.stream()->good());
        EXPECT_TRUE(log.contains("Not enough data for b"));
    }
}

TEST(VelpackReaderTest, IsoarrayItemsConvertLikeValues) {
    ChunkedInput input(Document(Bytes("30 02 09 00 00 00 76 00 22 01 00 02 00 FF FF 03 00"), 1), 1);
    ObjectIterator it(input.stream(), unbox(input.stream()));
    ASSERT_TRUE(it);
    ISOArrayIterator item(it->value);
    EXPECT_EQ(FIELD_UINT16, item.item_type());
    EXPECT_EQ(4u, item.item_count());
    std::vector<uint32_t> values;
    for (; item; ++item) {
        values.push_back(item->as_uint32("v"));
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 65535, 3}), values);
    ++it;
    EXPECT_FALSE(it);
    EXPECT_TRUE(input.stream()->good());
}

}  // namespace
}  // namespace velpack
