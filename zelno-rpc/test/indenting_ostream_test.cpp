// Nested descriptions through IndentingOStream.

#include "zelno-rpc/indenting_ostream.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zelno {
namespace rpc {
namespace {

TEST(IndentingOStreamTest, IndentsEveryLineButTheFirst) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a\nb\n\nc", "a\n  b\n\n  c"},
        {"", ""},
        {"\n", "\n"},
        {"one line", "one line"},
        {"ends\n", "ends\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream dest;
        IndentingOStream indented(dest, 2);
        indented << c.text;
        EXPECT_EQ(c.expected, dest.str()) << c.text;
    }
}

TEST(IndentingOStreamTest, IndentationCarriesOverToTheNextWrite) {
    std::ostringstream dest;
    dest << "{";
    {
        IndentingOStream indented(dest, 4);
        indented << "x=1\n";
        EXPECT_EQ("{x=1\n", dest.str());  // nothing is held back
        indented << "y=" << 2 << '\n' << "z=3";
    }
    dest << "}";
    EXPECT_EQ("{x=1\n    y=2\n    z=3}", dest.str());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
