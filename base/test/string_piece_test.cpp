#include "base/strings/string_piece.h"

#include <deque>
#include <sstream>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace base {
namespace {

// Runs each search case over both widths: the 16-bit piece must give the same answers as the
// 8-bit one for the same ASCII text.
template <typename STRING_TYPE>
class StringPieceSearchTest : public ::testing::Test {
protected:
    typedef BasicStringPiece<STRING_TYPE> Piece;
    static constexpr size_t npos = Piece::npos;

    // A piece over a copy of the ASCII text that lives as long as the fixture.
    Piece P(const char* ascii) {
        _texts.emplace_back();
        for (const char* c = ascii; *c; ++c) {
            _texts.back().push_back(static_cast<typename STRING_TYPE::value_type>(*c));
        }
        return Piece(_texts.back());
    }

private:
    std::deque<STRING_TYPE> _texts;
};

typedef ::testing::Types<std::string, string16> Widths;
TYPED_TEST_SUITE(StringPieceSearchTest, Widths);

TYPED_TEST(StringPieceSearchTest, Find) {
    const size_t npos = TestFixture::npos;
    auto pqr = this->P("pqr");
    EXPECT_EQ(3u, pqr.find(this->P(""), 3));
    EXPECT_EQ(npos, pqr.find(this->P(""), 4));
    EXPECT_EQ(0u, pqr.find(this->P("")));
    EXPECT_EQ(1u, pqr.find(this->P("qr")));
    EXPECT_EQ(npos, pqr.find(this->P("qr"), 2));
    EXPECT_EQ(npos, pqr.find(this->P("rp")));
    EXPECT_EQ(npos, pqr.find(this->P("pqrs")));
    EXPECT_EQ(3u, this->P("pqrpqr").find(this->P("pqr"), 1));
    EXPECT_EQ(npos, pqr.find('p', 3));
    EXPECT_EQ(2u, pqr.find('r'));
    EXPECT_EQ(npos, this->P("").find(this->P("p")));
    EXPECT_EQ(0u, this->P("").find(this->P("")));
}

TYPED_TEST(StringPieceSearchTest, ReverseFind) {
    const size_t npos = TestFixture::npos;
    auto pqr = this->P("pqr");
    EXPECT_EQ(3u, pqr.rfind(this->P("")));
    EXPECT_EQ(1u, pqr.rfind(this->P(""), 1));
    EXPECT_EQ(npos, pqr.rfind('r', 1));
    EXPECT_EQ(2u, pqr.rfind('r'));
    EXPECT_EQ(npos, pqr.rfind(this->P("pqrs")));
    EXPECT_EQ(npos, this->P("").rfind('p'));
    auto twice = this->P("pqrpqr");
    EXPECT_EQ(0u, twice.rfind(this->P("pqr"), 0));
    EXPECT_EQ(0u, twice.rfind(this->P("pqr"), 2));
    EXPECT_EQ(3u, twice.rfind(this->P("pqr")));
    EXPECT_EQ(npos, twice.rfind(this->P("rr")));
}

TYPED_TEST(StringPieceSearchTest, SetSearches) {
    const size_t npos = TestFixture::npos;
    auto pqrs = this->P("pqrs");
    auto empty = this->P("");
    EXPECT_EQ(npos, pqrs.find_first_of(empty));
    EXPECT_EQ(2u, pqrs.find_first_of(this->P("sr")));
    EXPECT_EQ(3u, pqrs.find_first_of(this->P("sx"), 3));
    EXPECT_EQ(npos, pqrs.find_first_of(this->P("pq"), 2));
    EXPECT_EQ(1u, pqrs.find_first_of(this->P("q")));
    EXPECT_EQ(npos, empty.find_first_of(this->P("pq")));

    EXPECT_EQ(2u, pqrs.find_first_not_of(empty, 2));
    EXPECT_EQ(npos, pqrs.find_first_not_of(empty, 4));
    EXPECT_EQ(2u, pqrs.find_first_not_of(this->P("qp")));
    EXPECT_EQ(1u, pqrs.find_first_not_of(this->P("p")));
    EXPECT_EQ(npos, pqrs.find_first_not_of(this->P("srqp")));
    EXPECT_EQ(1u, pqrs.find_first_not_of('p'));
    EXPECT_EQ(npos, empty.find_first_not_of(this->P("p")));

    auto pqrp = this->P("pqrp");
    EXPECT_EQ(npos, empty.find_last_of(this->P("pq")));
    EXPECT_EQ(npos, pqrp.find_last_of(empty));
    EXPECT_EQ(3u, pqrp.find_last_of(this->P("qp")));
    EXPECT_EQ(1u, pqrp.find_last_of(this->P("qr"), 1));
    EXPECT_EQ(0u, pqrp.find_last_of(this->P("p"), 2));
    EXPECT_EQ(npos, pqrp.find_last_of(this->P("xy")));

    auto pqr = this->P("pqr");
    EXPECT_EQ(2u, pqr.find_last_not_of(empty));
    EXPECT_EQ(1u, pqr.find_last_not_of(empty, 1));
    EXPECT_EQ(0u, pqr.find_last_not_of(this->P("qr")));
    EXPECT_EQ(1u, pqr.find_last_not_of(this->P("r")));
    EXPECT_EQ(npos, pqr.find_last_not_of(this->P("rqp")));
    EXPECT_EQ(1u, pqr.find_last_not_of('r'));
    EXPECT_EQ(npos, this->P("rr").find_last_not_of('r'));
    EXPECT_EQ(npos, empty.find_last_not_of(this->P("")));
}

TYPED_TEST(StringPieceSearchTest, SubstrCompareAndAffixes) {
    auto pqr = this->P("pqr");
    auto tail = pqr.substr(10, 2);
    EXPECT_TRUE(tail.empty());
    EXPECT_EQ(pqr.data() + 3, tail.data());
    EXPECT_EQ(this->P("qr"), pqr.substr(1));
    EXPECT_EQ(this->P("q"), pqr.substr(1, 1));

    EXPECT_EQ(-1, this->P("pq").compare(pqr));
    EXPECT_EQ(1, pqr.compare(this->P("pq")));
    EXPECT_GT(this->P("pqs").compare(pqr), 0);
    EXPECT_LT(pqr.compare(this->P("pqs")), 0);
    EXPECT_EQ(0, pqr.compare(this->P("pqr")));
    EXPECT_TRUE(this->P("") == typename TestFixture::Piece());

    EXPECT_TRUE(pqr.starts_with(this->P("pq")));
    EXPECT_TRUE(pqr.starts_with(this->P("")));
    EXPECT_FALSE(pqr.starts_with(this->P("pqrs")));
    EXPECT_TRUE(pqr.ends_with(this->P("qr")));
    EXPECT_FALSE(pqr.ends_with(this->P("pq")));
    EXPECT_TRUE(this->P("").ends_with(this->P("")));
}

TYPED_TEST(StringPieceSearchTest, TrimSpaces) {
    auto piece = this->P(" \tp q\r\n");
    piece.trim_spaces();
    EXPECT_EQ(this->P("p q"), piece);

    auto spaces = this->P("   ");
    const auto* end = spaces.end();
    spaces.trim_spaces();
    EXPECT_TRUE(spaces.empty());
    EXPECT_EQ(end, spaces.data());

    typename TestFixture::Piece empty;
    empty.trim_spaces();
    EXPECT_TRUE(empty.empty());
}

TEST(StringPieceTest, Construction) {
    EXPECT_TRUE(StringPiece().empty());
    EXPECT_EQ(nullptr, StringPiece().data());
    EXPECT_EQ(0u, StringPiece(static_cast<const char*>(nullptr)).size());

    const std::string text("pqr");
    StringPiece whole(text.begin(), text.end());
    EXPECT_EQ(text.data(), whole.data());
    EXPECT_EQ(3u, whole.size());
    StringPiece backwards(text.end(), text.begin());
    EXPECT_EQ(nullptr, backwards.data());
    EXPECT_EQ(0u, backwards.size());

    StringPiece with_nul("p\0q", 3);
    EXPECT_EQ(3u, with_nul.size());
    EXPECT_EQ(2u, with_nul.find('q'));
}

TEST(StringPieceTest, EndCharacters) {
    EXPECT_EQ(0, StringPiece().front_or_0());
    EXPECT_EQ(0, StringPiece().back_or_0());
    EXPECT_EQ('p', StringPiece("pqr").front_or_0());
    EXPECT_EQ('r', StringPiece("pqr").back());

    const string16 text = {'p', 0x0141};
    EXPECT_EQ(0x41, StringPiece16(text).back());
}

TEST(StringPieceTest, CopyingOut) {
    std::string target("old");
    StringPiece().CopyToString(&target);
    EXPECT_EQ("", target);
    target = "old";
    StringPiece().AppendToString(&target);
    EXPECT_EQ("old", target);
    StringPiece("pq").AppendToString(&target);
    EXPECT_EQ("oldpq", target);
    StringPiece("pq").CopyToString(&target);
    EXPECT_EQ("pq", target);

    char buffer[8] = {};
    EXPECT_EQ(2u, StringPiece("pqrs").copy(buffer, 5, 2));
    EXPECT_STREQ("rs", buffer);
    EXPECT_EQ(0u, StringPiece("pq").copy(buffer, 5, 2));
}

TEST(StringPieceTest, HighBytesInSets) {
    // Bytes above 0x7F must index the set table as unsigned values.
    StringPiece text("p\x80q\xff");
    EXPECT_EQ(1u, text.find_first_of("\xff\x80"));
    EXPECT_EQ(3u, text.find_last_of("\xff\x80"));
    EXPECT_EQ(2u, text.find_last_not_of("\xffp"));
    EXPECT_LT(StringPiece("\x7f").compare("\x80"), 0);
}

TEST(StringPieceTest, StreamIgnoresWidth) {
    std::ostringstream out;
    out.width(5);
    out.fill('*');
    out << StringPiece("pq");
    EXPECT_EQ("pq", out.str());
}

TEST(StringPieceTest, Hash) {
    std::hash<StringPiece> hash;
    EXPECT_EQ(0u, hash(StringPiece()));
    EXPECT_EQ(97u * 131 + 98, hash("ab"));
    // Characters are signed: 0xFF adds -1.
    EXPECT_EQ(static_cast<size_t>(-1), hash("\xff"));

    std::unordered_set<StringPiece> set = {"pq", "qr"};
    EXPECT_EQ(1u, set.count(std::string("pq")));
    EXPECT_EQ(0u, set.count("pqr"));
}

}  // namespace
}  // namespace base
