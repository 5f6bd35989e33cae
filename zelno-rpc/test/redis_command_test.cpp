// Redis requests: the RESP bytes of commands given as text, as a format or as components, and the
// request's poisoning, printing and merging.

#include <errno.h>
#include <stdint.h>

#include <initializer_list>
#include <sstream>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/redis.h"
#include "zelno-rpc/redis_command.h"

namespace zelno {
namespace rpc {
namespace {

// The RESP bytes of one command made of these components.
std::string Resp(std::initializer_list<std::string> components) {
    std::string out = "*" + std::to_string(components.size()) + "\r\n";
    for (const std::string& c : components) {
        out += "$" + std::to_string(c.size()) + "\r\n" + c + "\r\n";
    }
    return out;
}

std::string Serialized(const RedisRequest& request) {
    base::IOBuf buf;
    EXPECT_TRUE(request.SerializeTo(&buf));
    return buf.to_string();
}

std::string Printed(const RedisRequest& request) {
    std::ostringstream os;
    os << request;
    return os.str();
}

// The bytes of one formatted command, or "error: <message>". Not declared printf-like: the
// encoder's conversions differ from printf's.
std::string Formatted(const char* fmt, ...) {
    base::IOBuf out;
    va_list ap;
    va_start(ap, fmt);
    const base::Status st = RedisCommandFormatV(&out, fmt, ap);
    va_end(ap);
    if (!st.ok()) {
        EXPECT_EQ(EINVAL, st.error_code());
        EXPECT_TRUE(out.empty()) << "a failed command appended " << out;
        return "error: " + st.error_str();
    }
    return out.to_string();
}

TEST(RedisCommandTest, PlainTextIsSplitAtSpacesAndQuotes) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"set a b", Resp({"set", "a", "b"})},
        {"   set   a  b   ", Resp({"set", "a", "b"})},
        {"set 'a b' \"\"", Resp({"set", "a b", ""})},
        {"set \"a\\\"b\"", Resp({"set", "a\"b"})},
        {"set 'a\\'b'", Resp({"set", "a'b"})},
        {"set \"it's\" 'say \"hi\"'", Resp({"set", "it's", "say \"hi\""})},
        {"set a\tb c\\d", Resp({"set", "a\tb", "c\\d"})},
        {"x\"y\"z", Resp({"x", "y", "z"})},
        {std::string("get a\0b", 7), Resp({"get", std::string("a\0b", 3)})},
    };
    for (const Case& c : cases) {
        base::IOBuf out;
        ASSERT_TRUE(RedisCommandNoFormat(&out, c.text).ok()) << c.text;
        EXPECT_EQ(c.expected, out.to_string()) << c.text;
    }
    EXPECT_EQ("*3\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\nb\r\n", Resp({"set", "a", "b"}));
}

TEST(RedisCommandTest, UnmatchedQuoteFailsWithAnExcerptAndAppendsNothing) {
    base::IOBuf out;
    base::Status st = RedisCommandNoFormat(&out, "set \"val");
    EXPECT_EQ(EINVAL, st.error_code());
    EXPECT_EQ("Unmatched quote: ...set \"val... (offset=4)", st.error_str());
    EXPECT_TRUE(out.empty());

    st = RedisCommandNoFormat(&out, "hset something 'a long unterminated value");
    EXPECT_EQ("Unmatched quote: ...hing 'a lon... (offset=15)", st.error_str());
    EXPECT_EQ("error: Unmatched quote: ...t %s \"%d... (offset=7)", Formatted("get %s \"%d", "k", 1));
    EXPECT_TRUE(out.empty());
}

TEST(RedisCommandTest, FormatConversions) {
    const char bytes[4] = {'a', '\0', '\0', 'b'};
    EXPECT_EQ(Resp({"set", "k"}), Formatted("set %s %s", "k", ""));
    EXPECT_EQ(Resp({"set", "k", ""}), Formatted("set %s '%s'", "k", ""));
    EXPECT_EQ(Resp({"set", "k", std::string(bytes, 4)}), Formatted("set %s %b", "k", bytes, (size_t)4));
    EXPECT_EQ(Resp({"set", "k", "a b \"c"}), Formatted("set %s %s", "k", "a b \"c"));
    EXPECT_EQ(Resp({"incrby", "k", "5"}), Formatted("incrby k %d", 5));
    EXPECT_EQ(Resp({"x", "-9223372036854775808", "255", " 3.14", "7  y", "0x1f"}),
              Formatted("x %lld %hhu %5.2f %-3dy %#x", (long long)INT64_MIN, (unsigned char)255,
                        3.14159, 7, 31));
    EXPECT_EQ(Resp({"x", "-5", "1.5e+00", "-3"}), Formatted("x %ld %.1e %hd", -5L, 1.5, -3));
    EXPECT_EQ(Resp({"100%", "a", "%"}), Formatted("100%% %s %", "a"));
}

TEST(RedisCommandTest, UnknownOrOversizedConversionsFailWithInvalidFormat) {
    EXPECT_EQ("error: Invalid format", Formatted("set %c", 'x'));
    EXPECT_EQ("error: Invalid format", Formatted("set %p", (void*)nullptr));
    EXPECT_EQ("error: Invalid format", Formatted("set %*d", 3, 4));
    EXPECT_EQ("error: Invalid format", Formatted("set %q"));
    EXPECT_EQ("error: Invalid format", Formatted("set %lf", 1.0));
    EXPECT_EQ("error: Invalid format", Formatted("set %5"));
    // A value whose text does not fit would be sent cut short: refused instead.
    EXPECT_EQ("error: Invalid format", Formatted("set %0100d", 7));
    EXPECT_EQ(Resp({"set", std::string(38, '0') + "7"}), Formatted("set %039d", 7));
    // Longer than 21 characters from the % through the conversion.
    EXPECT_EQ("error: Invalid format", Formatted("set %000000000000000000001d", 7));
}

TEST(RedisCommandTest, FormatWithoutArgumentsIsEncodedButLogged) {
    base::LogCapture log;
    EXPECT_EQ(Resp({"ping"}), Formatted("ping"));
    EXPECT_TRUE(log.contains("You must call RedisCommandNoFormat() to replace RedisCommandFormatV "
                             "without any args"));
    const char* const empty = "";
    EXPECT_EQ("*0\r\n", Formatted(empty));
    EXPECT_EQ("*0\r\n", Formatted("%s", ""));
}

TEST(RedisCommandTest, ComponentsAreSentAsTheyAre) {
    base::IOBuf out;
    ASSERT_TRUE(RedisCommandByComponents(&out, nullptr, 0).ok());
    EXPECT_EQ("*0\r\n", out.to_string());
    out.clear();
    const base::StringPiece components[] = {"set", "a b", base::StringPiece("\r\n\0", 3), ""};
    ASSERT_TRUE(RedisCommandByComponents(&out, components, 4).ok());
    EXPECT_EQ(Resp({"set", "a b", std::string("\r\n\0", 3), ""}), out.to_string());

    const base::Status st = RedisCommandByComponents(nullptr, components, 4);
    EXPECT_EQ(EINVAL, st.error_code());
    EXPECT_EQ("Param[output] is NULL", st.error_str());
    EXPECT_EQ("Param[outbuf] or [cmd] is NULL", RedisCommandNoFormat(&out, "").error_str());
    EXPECT_EQ("Param[outbuf] or [fmt] is NULL", RedisCommandFormat(nullptr, "get %s", "k").error_str());
}

TEST(RedisRequestTest, CommandsAreSentBackToBack) {
    RedisRequest request;
    EXPECT_TRUE(request.AddCommand("set a b"));
    EXPECT_TRUE(request.AddCommandWithArgs("get %s", "a"));
    const base::StringPiece components[] = {"del", "a"};
    EXPECT_TRUE(request.AddCommandByComponents(components, 2));
    EXPECT_EQ(3, request.command_size());
    EXPECT_FALSE(request.has_error());
    EXPECT_EQ(Resp({"set", "a", "b"}) + Resp({"get", "a"}) + Resp({"del", "a"}),
              Serialized(request));

    RedisRequest copy(request);
    EXPECT_EQ(3, copy.command_size());
    EXPECT_EQ(Serialized(request), Serialized(copy));
}

TEST(RedisRequestTest, AFailedCommandPoisonsTheRequestUntilClear) {
    base::LogCapture log;
    RedisRequest request;
    ASSERT_TRUE(request.AddCommand("get a"));
    EXPECT_FALSE(request.AddCommand(""));
    EXPECT_TRUE(log.contains("Check failed: st.ok(). Param[outbuf] or [cmd] is NULL"));
    EXPECT_TRUE(request.has_error());
    EXPECT_FALSE(request.AddCommand("get b"));
    EXPECT_FALSE(request.AddCommandWithArgs("get %s", "b"));
    EXPECT_EQ(1, request.command_size());

    base::IOBuf buf;
    buf.append("untouched");
    EXPECT_FALSE(request.SerializeTo(&buf));
    EXPECT_EQ("untouched", buf.to_string());
    EXPECT_TRUE(log.contains("Reject serialization due to error in AddCommand[V]"));
    EXPECT_EQ("*2\\r\\n$3\\r\\nget\\r\\n$1\\r\\na\\r\\n[ERROR]", Printed(request));

    request.Clear();
    EXPECT_FALSE(request.has_error());
    EXPECT_EQ(0, request.command_size());
    EXPECT_TRUE(request.AddCommand("get b"));
    EXPECT_EQ(Resp({"get", "b"}), Serialized(request));
}

TEST(RedisRequestTest, PrintingShowsCrlfAndHidesCredentials) {
    RedisRequest request;
    ASSERT_TRUE(request.AddCommand("GET k"));
    EXPECT_EQ("*2\\r\\n$3\\r\\nGET\\r\\n$1\\r\\nk\\r\\n", Printed(request));
    {
        gflags::FlagSaver saver;
        FLAGS_redis_verbose_crlf2space = true;
        EXPECT_EQ("*2 $3 GET $1 k ", Printed(request));
    }
    request.Clear();
    const base::StringPiece value[] = {"set", "a\r\nb"};
    ASSERT_TRUE(request.AddCommandByComponents(value, 2));
    EXPECT_EQ("*2\\r\\n$3\\r\\nset\\r\\n$4\\r\\na\\r\\nb\\r\\n", Printed(request));

    request.Clear();
    ASSERT_TRUE(request.AddCommand("auth hunter2"));
    ASSERT_TRUE(request.AddCommand("AUTH admin hunter2"));
    ASSERT_TRUE(request.AddCommand("hello 3 AUTH admin hunter2 SETNAME me"));
    ASSERT_TRUE(request.AddCommand("get hunter2"));
    const std::string printed = Printed(request);
    EXPECT_EQ(std::string::npos, printed.find("hunter2\\r\\n$")) << printed;
    EXPECT_EQ("*2\\r\\n$4\\r\\nauth\\r\\n$?\\r\\n<redacted>\\r\\n"
              "*3\\r\\n$4\\r\\nAUTH\\r\\n$?\\r\\n<redacted>\\r\\n$?\\r\\n<redacted>\\r\\n"
              "*7\\r\\n$5\\r\\nhello\\r\\n$?\\r\\n<redacted>\\r\\n$?\\r\\n<redacted>\\r\\n"
              "$?\\r\\n<redacted>\\r\\n$?\\r\\n<redacted>\\r\\n$?\\r\\n<redacted>\\r\\n"
              "$?\\r\\n<redacted>\\r\\n"
              "*2\\r\\n$3\\r\\nget\\r\\n$7\\r\\nhunter2\\r\\n",
              printed);
}

TEST(RedisRequestTest, MergeAppendsCommandsAndCarriesTheError) {
    RedisRequest first;
    ASSERT_TRUE(first.AddCommand("get a"));
    RedisRequest second;
    ASSERT_TRUE(second.AddCommand("get b"));
    ASSERT_TRUE(second.AddCommand("get c"));
    first.MergeFrom(second);
    EXPECT_EQ(3, first.command_size());
    EXPECT_EQ(Resp({"get", "a"}) + Resp({"get", "b"}) + Resp({"get", "c"}), Serialized(first));

    base::LogCapture log;
    RedisRequest poisoned;
    EXPECT_FALSE(poisoned.AddCommand(""));
    first.MergeFrom(poisoned);
    EXPECT_TRUE(first.has_error());

    first.MergeFrom(first);
    EXPECT_TRUE(log.contains("Check failed: &from != this"));
    EXPECT_EQ(3, first.command_size());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
