// The velpack writer: the byte layout of every item form, group rules and their failures.

#include <string>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "velpack2pb/test/velpack_test_util.h"
#include "velpack2pb/velpack/field_type.h"
#include "velpack2pb/velpack/serializer.h"

namespace velpack {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Write;
using testing::Written;

TEST(VelpackFormatTest, WorkedExamples) {
    Written doc = Write([](Serializer& s) {
        s.begin_object();
        s.add_int32("id", 7);
        s.add_string("nm", "ab");
        s.end_object();
    });
    EXPECT_TRUE(doc.good);
    EXPECT_EQ("10 00 16 00 00 00 02 00 00 00 14 03 69 64 00 07 00 00 00 D0 03 03 6E 6D 00 61 62 00",
              Hex(doc.bytes));

    const int32_t values[] = {1, 2};
    doc = Write([&](Serializer& s) {
        s.begin_object();
        s.begin_dunpack_array("v", FIELD_INT32);
        s.add_multiple_int32(values, 2);
        s.end_array();
        s.begin_velpack_array("v", FIELD_INT32);
        s.add_int32(1);
        s.add_int32(2);
        s.end_array();
        s.end_object();
    });
    EXPECT_TRUE(doc.good);
    EXPECT_EQ("30 02 09 00 00 00 76 00 14 01 00 00 00 02 00 00 00 "
              "20 02 10 00 00 00 76 00 02 00 00 00 14 00 01 00 00 00 14 00 02 00 00 00",
              Hex(doc.bytes.substr(10)));
}

TEST(VelpackFormatTest, HeadFormOfStringsAndBinariesFollowsTheirSize) {
    struct Case {
        bool is_string;
        size_t length;
        std::string head;  // expected head bytes (unnamed item in an array)
    } cases[] = {
        {true, 254, "D0 00 FF"},          {true, 255, "50 00 00 01 00 00"},
        {true, 0, "D0 00 01"},            {false, 255, "E0 00 FF"},
        {false, 256, "60 00 00 01 00 00"}, {false, 0, "E0 00 00"},
    };
    for (const Case& c : cases) {
        const std::string value(c.length, 'x');
        Written doc = Write([&](Serializer& s) {
            s.begin_object();
            s.begin_velpack_array("a", c.is_string ? FIELD_STRING : FIELD_BINARY);
            c.is_string ? s.add_string(value) : s.add_binary(value);
            s.end_array();
            s.end_object();
        });
        ASSERT_TRUE(doc.good);
        // Outer head and count (10), array head, name "a\0" and count (12), then the item.
        const std::string item = doc.bytes.substr(22);
        const std::string head = Bytes(c.head);
        EXPECT_EQ(c.head, Hex(item.substr(0, head.size()))) << c.length;
        EXPECT_EQ(head.size() + c.length + (c.is_string ? 1 : 0), item.size()) << c.length;
        if (c.is_string) {
            EXPECT_EQ('\0', item.back());
        }
    }
}

TEST(VelpackFormatTest, NullsAndEmptyArrays) {
    Written doc = Write([](Serializer& s) {
        s.begin_object();
        s.add_null("n");
        s.add_empty_array("e");
        s.begin_velpack_array("gone", FIELD_INT32);  // no item: leaves nothing
        s.end_array();
        s.begin_velpack_array("s", FIELD_STRING);
        s.add_null();
        s.add_null();
        s.add_string("x");
        s.end_array();
        s.end_object();
    });
    ASSERT_TRUE(doc.good);
    EXPECT_EQ("10 00 2C 00 00 00 03 00 00 00 "  // three items: the empty array left no trace
              "61 02 6E 00 00 "
              "20 02 04 00 00 00 65 00 00 00 00 00 "
              "20 02 0F 00 00 00 73 00 03 00 00 00 61 00 00 61 00 00 D0 00 02 78 00",
              Hex(doc.bytes));

    doc = Write([](Serializer& s) {
        s.begin_velpack_array(FIELD_OBJECT);
        s.add_empty_array();
        s.end_array();
    });
    EXPECT_EQ("20 00 0E 00 00 00 01 00 00 00 20 00 04 00 00 00 00 00 00 00", Hex(doc.bytes));
}

TEST(VelpackFormatTest, IsoarraysHoldValuesWithoutHeads) {
    Written doc = Write([](Serializer& s) {
        s.begin_object();
        s.begin_dunpack_array("u", FIELD_UINT32);
        s.add_uint32(1);
        s.add_null();  // dropped at the end of an isoarray
        s.end_array();
        s.begin_dunpack_array("o", FIELD_UINT32);
        s.add_null();  // only nulls: the item-type byte and no value
        s.end_array();
        s.begin_dunpack_array("s", FIELD_STRING);  // strings are not fixed-width: a plain array
        s.add_string("");
        s.end_array();
        s.end_object();
    });
    ASSERT_TRUE(doc.good);
    EXPECT_EQ("30 02 05 00 00 00 75 00 24 01 00 00 00 "
              "30 02 01 00 00 00 6F 00 24 "
              "20 02 08 00 00 00 73 00 01 00 00 00 D0 00 01 00",
              Hex(doc.bytes.substr(10)));

    base::LogCapture log;
    doc = Write([](Serializer& s) {
        s.begin_object();
        s.begin_dunpack_array("u", FIELD_UINT32);
        s.add_null();
        s.add_uint32(1);
        s.end_array();
        s.end_object();
    });
    EXPECT_FALSE(doc.good);
    EXPECT_TRUE(log.contains("Check failed: false. Cannot add nulls to isomorphic array[uint32]"));
}

TEST(VelpackFormatTest, MisuseFailsTheDocument) {
    struct Case {
        std::string message;
        std::function<void(Serializer&)> body;
    } cases[] = {
        {"Cannot add `id' to array[int32]",
         [](Serializer& s) {
             s.begin_object();
             s.begin_velpack_array("a", FIELD_INT32);
             s.add_int32("id", 1);
         }},
        {"Different item_type=int64 from array[int32]",
         [](Serializer& s) {
             s.begin_object();
             s.begin_velpack_array("a", FIELD_INT32);
             s.add_int64(1);
         }},
        {"Cannot add field without name to object",
         [](Serializer& s) {
             s.begin_object();
             s.begin_object("o");
             s.add_int32(1);
         }},
        {"Cannot add nulls without name to object",
         [](Serializer& s) {
             s.begin_object();
             s.begin_object("o");
             s.add_null();
             s.begin_object();
         }},
        {"Too long name=`" + std::string(255, 'n') + "'",
         [](Serializer& s) {
             s.begin_object();
             s.add_bool(std::string(255, 'n'), true);
         }},
        {"end_array() is called on object",
         [](Serializer& s) {
             s.begin_object();
             s.end_array();
         }},
        {"end_object() is called on array[string]",
         [](Serializer& s) {
             s.begin_object();
             s.begin_velpack_array("a", FIELD_STRING);
             s.end_object();
         }},
    };
    for (const Case& c : cases) {
        base::LogCapture log;
        Written doc = Write(c.body);
        EXPECT_FALSE(doc.good) << c.message;
        EXPECT_TRUE(log.contains("Check failed: false. " + c.message))
            << c.message << "\n" << log.text();
    }

    base::LogCapture log;
    Written doc = Write([](Serializer& s) {
        s.begin_object();
        s.add_bool(std::string(254, 'n'), true);
        s.end_object();
        s.end_object();
    });
    EXPECT_TRUE(doc.good);
    EXPECT_TRUE(log.contains("Nothing to pop"));
    EXPECT_EQ(10u + 2 + 255 + 1, doc.bytes.size());
}

TEST(VelpackFormatTest, NestingIsBoundedAndDeepGroupsWork) {
    auto nest = [](int levels) {
        return Write([levels](Serializer& s) {
            s.begin_object();
            for (int i = 1; i < levels; ++i) {
                s.begin_object("o");
            }
            for (int i = 1; i < levels; ++i) {
                s.end_object();
            }
            s.end_object();
        });
    };
    Written deepest = nest(Serializer::MAX_DEPTH);
    EXPECT_TRUE(deepest.good);
    EXPECT_EQ(10u + 12u * (Serializer::MAX_DEPTH - 1), deepest.bytes.size());

    base::LogCapture log;
    EXPECT_FALSE(nest(Serializer::MAX_DEPTH + 1).good);
    EXPECT_TRUE(log.contains("Check failed: false. Fail to push object=o"));
}

TEST(VelpackFormatTest, OpenGroupsAreReportedWhenTheSerializerGoes) {
    base::LogCapture log;
    Write([](Serializer& s) {
        s.begin_object();
        s.begin_velpack_array("a", FIELD_INT32);
    });
    EXPECT_TRUE(log.contains(") has opening array[int32] object")) << log.text();
}

TEST(VelpackFormatTest, HeadsAreBackPatchedAcrossChunks) {
    // Tiny destination chunks put heads and values across chunk boundaries, and make taking an
    // empty array back span several chunks.
    auto body = [](Serializer& s) {
        s.begin_object();
        s.add_string("name", std::string(300, 'q'));
        s.begin_velpack_array("empty", FIELD_INT64);
        s.end_array();
        s.begin_object("inner");
        s.add_double("d", 1.5);
        s.end_object();
        const uint16_t values[] = {1, 2, 3};
        s.begin_velpack_array("list", FIELD_UINT16);
        s.add_multiple_uint16(values, 3);
        s.end_array();
        s.end_object();
    };
    const Written whole = Write(body);
    for (uint32_t chunk : {1u, 3u, 5u, 7u}) {
        const Written chunked = Write(body, chunk);
        ASSERT_TRUE(chunked.good) << chunk;
        EXPECT_EQ(Hex(whole.bytes), Hex(chunked.bytes)) << chunk;
    }
}

TEST(VelpackFormatTest, ARefusedChunkLeavesTheStreamBadWithWhatWasWritten) {
    char memory[15];
    google::protobuf::io::ArrayOutputStream destination(memory, sizeof(memory), 4);
    OutputStream stream(&destination);
    {
        Serializer serializer(&stream);
        serializer.begin_object();
        serializer.add_string("a", std::string(20, 's'));
        serializer.end_object();
    }
    EXPECT_FALSE(stream.good());
    EXPECT_EQ(sizeof(memory), stream.pushed_bytes());
}

TEST(VelpackFormatTest, TypeNames) {
    EXPECT_STREQ("string(short)", type2str(static_cast<uint8_t>(0xD0)));
    EXPECT_STREQ("binary(short)", type2str(static_cast<uint8_t>(0xE0)));
    EXPECT_STREQ("int8", type2str(static_cast<uint8_t>(0x91)));
    EXPECT_STREQ("unknown_field_type", type2str(static_cast<uint8_t>(0x70)));
    EXPECT_STREQ("object_isoarray", type2str(FIELD_OBJECTISOARRAY));
    EXPECT_STREQ("date", type2str(FIELD_DATE));
}

}  // namespace
}  // namespace velpack
