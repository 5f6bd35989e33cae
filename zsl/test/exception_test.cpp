#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "zsl/exception.h"
#include "zsl/stack_trace.h"

namespace zsl {
namespace {

// Derived from the family without passing itself to BasicException.
class SloppyException : public Exception {};

TEST(ExceptionTest, ThrowSiteMessageAndConcreteType) {
    try {
        throw BadAllocException() << ZSL_EARG << "size[" << 8ul << "]" << EXCEPTION_LEVEL_FATAL;
    } catch (BadAllocException& e) {
        EXPECT_STREQ("size[8]", e.what());
        EXPECT_STREQ("zsl::BadAllocException", e.name());
        EXPECT_EQ(EXCEPTION_LEVEL_FATAL, e.level());
        EXPECT_STREQ("EXCEPTION_LEVEL_FATAL", e.level_str());
        EXPECT_NE(nullptr, strstr(e.file(), "exception_test.cpp"));
        EXPECT_GT(e.line(), 0);
        EXPECT_NE(nullptr, strstr(e.function(), "ThrowSiteMessageAndConcreteType"));
        return;
    }
    FAIL() << "not caught as BadAllocException";
}

TEST(ExceptionTest, ReportWithoutThrowSite) {
    NullPointerException e;
    e << "x";
    const std::string all = e.all();
    EXPECT_EQ(0u, all.find("exception[zsl::NullPointerException] was thrown at[<CR>\t"
                           "<unknown-file>:0:<unknown-function><CR>] with message[x] stack:<CR>"))
        << all;
    e << "more";
    EXPECT_EQ(all, e.all());  // built once
}

TEST(ExceptionTest, SloppyDerivationIsFlagged) {
    SloppyException e;
    e << EXCEPTION_LEVEL_DEBUG << "x";
    EXPECT_EQ("xWARNING: invalid definition of zsl::(anonymous namespace)::SloppyException",
              std::string(e.what()));
    EXPECT_EQ(EXCEPTION_LEVEL_WARNING, e.level());
    SloppyException fatal;
    fatal << EXCEPTION_LEVEL_FATAL << "y";
    EXPECT_EQ(EXCEPTION_LEVEL_FATAL, fatal.level());
}

TEST(ExceptionTest, CopyMovesTheText) {
    BadFormatStringException source;
    source << "format:%q";
    BadFormatStringException copy(source);
    EXPECT_STREQ("", source.what());
    EXPECT_STREQ("format:%q", copy.what());
    EXPECT_STREQ("zsl::BadFormatStringException", copy.name());
}

TEST(ExceptionTest, LevelNames) {
    const struct {
        int level;
        const char* name;
    } cases[] = {
        {-1000, "EXCEPTION_LEVEL_KNOWN"},   {-999, "EXCEPTION_LEVEL_SILENT"},
        {-1, "EXCEPTION_LEVEL_SILENT"},     {0, "EXCEPTION_LEVEL_DEBUG"},
        {100, "EXCEPTION_LEVEL_TRACE"},     {399, "EXCEPTION_LEVEL_NOTICE"},
        {400, "EXCEPTION_LEVEL_WARNING"},   {800, "EXCEPTION_LEVEL_FATAL"},
        {999, "EXCEPTION_LEVEL_CORE_DUMPED"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, to_cstring(static_cast<exception_level_t>(c.level))) << c.level;
    }
}

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) {
        ++n;
    }
    return n;
}

TEST(StackTraceTest, FrameLimits) {
    AutoBuffer buf;
    stack_trace(buf, 10, 1, 100, "|");
    const std::string text = buf.c_str();
    EXPECT_GT(count(text, "|"), 0u);
    EXPECT_LE(count(text, "|"), 10u);
    EXPECT_EQ(count(text, "\t"), count(text, "|"));
    AutoBuffer none;
    stack_trace(none, 10, 100, 100, "|");
    stack_trace(none, 0, 1, 100, "|");
    EXPECT_STREQ("", none.c_str());
    AutoBuffer capped;
    stack_trace(capped, 50, 1, 3, "|");
    EXPECT_LE(count(capped.c_str(), "|"), 2u);
}

TEST(StackTraceTest, ExceptionRecordsConfiguredDepth) {
    Exception::set_line_delimiter("##");
    Exception::set_stack_trace_level(2);
    Exception e;
    Exception::set_stack_trace_level(Exception::DEFAULT_STACK_TRACE_LEVEL);
    Exception::set_line_delimiter(Exception::DEFAULT_LINE_DELIMITER);
    EXPECT_LE(count(e.stack(), "##"), 2u);
    Exception::set_stack_trace_level(1000);
    EXPECT_EQ(Exception::MAX_STACK_TRACE_LEVEL, Exception::get_stack_trace_level());
    Exception::set_stack_trace_level(Exception::DEFAULT_STACK_TRACE_LEVEL);
    Exception::set_line_delimiter("0123456789abc");
    EXPECT_STREQ("012345678", Exception::get_line_delimiter());
    Exception::set_line_delimiter(Exception::DEFAULT_LINE_DELIMITER);
}

TEST(StackTraceTest, Demangle) {
    AutoBuffer buf;
    demangle(buf, "_ZN3zsl10AutoBufferD1Ev");
    EXPECT_STREQ("zsl::AutoBuffer::~AutoBuffer()", buf.c_str());
    AutoBuffer plain;
    demangle(plain, "main");
    EXPECT_STREQ("main", plain.c_str());
}

}  // namespace
}  // namespace zsl
