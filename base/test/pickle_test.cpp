#include "base/pickle.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

class InspectedPickle : public Pickle {
public:
    using Pickle::capacity_after_header;
};

std::vector<unsigned char> Bytes(const Pickle& pickle) {
    const unsigned char* p = static_cast<const unsigned char*>(pickle.data());
    return std::vector<unsigned char>(p, p + pickle.size());
}

TEST(PickleTest, Layout) {
    Pickle empty;
    EXPECT_EQ(4u, empty.size());
    EXPECT_EQ(0u, empty.payload_size());
    Pickle seven;
    seven.WriteInt(7);
    EXPECT_EQ((std::vector<unsigned char>{4, 0, 0, 0, 7, 0, 0, 0}), Bytes(seven));
    Pickle text;
    text.WriteString("xyz");
    EXPECT_EQ((std::vector<unsigned char>{8, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z', 0}), Bytes(text));
    Pickle small;
    small.WriteUInt16(0x1234);
    EXPECT_EQ((std::vector<unsigned char>{4, 0, 0, 0, 0x34, 0x12, 0, 0}), Bytes(small));
    InspectedPickle growing;
    EXPECT_EQ(64u, growing.capacity_after_header());
    char hundred[100] = {};
    growing.WriteBytes(hundred, sizeof(hundred));
    EXPECT_EQ(128u, growing.capacity_after_header());
    EXPECT_FALSE(growing.WriteData(hundred, -1));
}

TEST(PickleTest, RoundTripOfEveryKind) {
    Pickle pickle;
    pickle.WriteBool(true);
    pickle.WriteInt(-5);
    pickle.WriteLongUsingDangerousNonPortableLessPersistableForm(1L << 40);
    pickle.WriteUInt32(4000000000u);
    pickle.WriteInt64(-(1LL << 50));
    pickle.WriteUInt64(1ULL << 63);
    pickle.WriteFloat(1.5f);
    pickle.WriteString("abc");
    pickle.WriteWString(L"wide");
    pickle.WriteString16(ASCIIToUTF16("utf16"));
    pickle.WriteData("data", 4);
    pickle.WriteBytes("raw!", 4);
    Pickle copy(pickle);
    PickleIterator it(copy);
    bool b;
    int i;
    long l;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
    std::string s;
    std::wstring ws;
    string16 s16;
    const char* data;
    int length;
    ASSERT_TRUE(it.ReadBool(&b) && b);
    ASSERT_TRUE(it.ReadInt(&i));
    EXPECT_EQ(-5, i);
    ASSERT_TRUE(it.ReadLong(&l));
    EXPECT_EQ(1L << 40, l);
    ASSERT_TRUE(it.ReadUInt32(&u32));
    ASSERT_TRUE(it.ReadInt64(&i64));
    EXPECT_EQ(-(1LL << 50), i64);
    ASSERT_TRUE(it.ReadUInt64(&u64));
    ASSERT_TRUE(it.ReadFloat(&f));
    EXPECT_EQ(1.5f, f);
    ASSERT_TRUE(it.ReadString(&s));
    EXPECT_EQ("abc", s);
    ASSERT_TRUE(it.ReadWString(&ws));
    EXPECT_EQ(L"wide", ws);
    ASSERT_TRUE(it.ReadString16(&s16));
    EXPECT_EQ(ASCIIToUTF16("utf16"), s16);
    ASSERT_TRUE(it.ReadData(&data, &length));
    EXPECT_EQ("data", std::string(data, length));
    ASSERT_TRUE(it.ReadBytes(&data, 4));
    EXPECT_EQ("raw!", std::string(data, 4));
    EXPECT_FALSE(it.ReadInt(&i));
}

TEST(PickleTest, ShortReadsExhaust) {
    const char bytes[] = {3, 0, 0, 0, 1, 2, 3, 0};  // payload of 3 bytes
    Pickle three(bytes, 7);
    PickleIterator it(three);
    int i;
    bool b;
    EXPECT_FALSE(it.ReadInt(&i));
    EXPECT_FALSE(it.ReadBool(&b));  // would have fitted, but the iterator is exhausted
    const char five[] = {5, 0, 0, 0, 9, 0, 0, 0, 1};
    Pickle cut(five, 9);
    PickleIterator it5(cut);
    EXPECT_TRUE(it5.ReadInt(&i));
    EXPECT_EQ(9, i);
    EXPECT_TRUE(it5.ReadBool(&b));
    EXPECT_TRUE(b);
    Pickle negative;
    negative.WriteInt(-2);
    PickleIterator it_neg(negative);
    std::string s;
    EXPECT_FALSE(it_neg.ReadString(&s));
}

TEST(PickleTest, ReadOnlyViews) {
    const char eight[] = {4, 0, 0, 0, 42, 0, 0, 0};
    Pickle ok(eight, 8);
    PickleIterator it(ok);
    int i;
    EXPECT_TRUE(it.ReadInt(&i));
    EXPECT_EQ(42, i);
    const char whole[] = {8, 0, 0, 0, 42, 0, 0, 0};
    Pickle no_header(whole, 8);
    EXPECT_EQ(nullptr, no_header.data());
    PickleIterator nothing(no_header);
    EXPECT_FALSE(nothing.ReadInt(&i));
    const char odd[] = {6, 0, 0, 0, 42, 0, 0, 0};
    EXPECT_EQ(nullptr, Pickle(odd, 8).data());
    EXPECT_EQ(nullptr, Pickle(odd, 3).data());
    // A copy of a view is writable and keeps the payload.
    Pickle copy(ok);
    copy.WriteInt(43);
    PickleIterator it_copy(copy);
    EXPECT_TRUE(it_copy.ReadInt(&i));
    EXPECT_TRUE(it_copy.ReadInt(&i));
    EXPECT_EQ(43, i);
}

TEST(PickleDeathTest, WritingAReadOnlyViewStops) {
    char eight[] = {4, 0, 0, 0, 42, 0, 0, 0};
    EXPECT_DEATH(
        {
            Pickle view(eight, 8);
            view.WriteInt(1);
        },
        "capacity_after_header_ != kCapacityReadOnly");
}

TEST(PickleTest, AssignmentAndFindNext) {
    Pickle a;
    a.WriteInt(1);
    Pickle b(16);
    b.WriteString("x");
    a = b;
    EXPECT_EQ(Bytes(b), Bytes(a));
    a = a;
    EXPECT_EQ(Bytes(b), Bytes(a));
    Pickle first, second;
    first.WriteInt(1);
    second.WriteInt(2);
    std::string both(static_cast<const char*>(first.data()), first.size());
    both.append(static_cast<const char*>(second.data()), second.size());
    EXPECT_EQ(both.data() + first.size(),
              Pickle::FindNext(4, both.data(), both.data() + both.size()));
    EXPECT_EQ(nullptr, Pickle::FindNext(4, both.data(), both.data() + 6));
}

}  // namespace
}  // namespace base
