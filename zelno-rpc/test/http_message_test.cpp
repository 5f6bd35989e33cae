// HTTP/1.x messages parsed (whole, byte by byte, in random splits), bodies read whole or
// progressively, and requests and responses written.

#include "zelno-rpc/details/http_message.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/details/http_parser_names.h"
#include "zelno-rpc/test/http_parse_feeder.h"

namespace zelno {
namespace rpc {

DECLARE_bool(http_on_read_one_part_when_chunk_complete);
DECLARE_bool(serialize_http_request_allow_get_method_to_carry_body);

namespace {

// Sets a flag for the life of a scope.
template <typename T>
class FlagSetter {
public:
    FlagSetter(T* flag, T value) : _flag(flag), _saved(*flag) { *flag = value; }
    ~FlagSetter() { *_flag = _saved; }

private:
    T* _flag;
    T _saved;
};

ParseOutcome ParseInPieces(const std::string& bytes, const std::vector<size_t>& cuts) {
    HttpMessage m;
    return FeedInPieces(&m, bytes.data(), bytes.size(), cuts);
}

ParseOutcome ParseAsBlocks(const std::string& bytes, const std::vector<size_t>& cuts) {
    HttpMessage m;
    return FeedAsBlocks(&m, bytes.data(), bytes.size(), cuts);
}

std::vector<size_t> EveryByte(size_t size) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < size; ++i) {
        cuts.push_back(i);
    }
    return cuts;
}

std::vector<size_t> RandomCuts(size_t size, std::mt19937* rng) {
    std::vector<size_t> cuts;
    if (size < 2) {
        return cuts;
    }
    std::uniform_int_distribution<size_t> position(1, size - 1);
    const size_t count = std::uniform_int_distribution<size_t>(1, 8)(*rng);
    for (size_t i = 0; i < count; ++i) {
        cuts.push_back(position(*rng));
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

const char* const kMessages[] = {
    // requests
    "GET /a/b?x=1&y=2#f HTTP/1.1\r\nHost: h:81\r\nAccept: a\r\naccept: b\r\n"
    "Content-Type: text/plain\r\n\r\n",
    "POST /EchoService/Echo HTTP/1.1\r\nContent-Length: 16\r\nContent-Type: application/json\r\n"
    "\r\n{\"message\":\"hi\"}",
    "PUT http://u@host:8080/p HTTP/1.0\r\nX-Empty:\r\nX-Folded: one\r\n two\r\n"
    "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: t\r\n\r\n",
    "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\n\r\n",
    // responses
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nhello",
    "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nnot f\r\n4\r\nound\r\n0\r\n\r\n",
    "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nthe body runs to the end of the connection",
    "HTTP/1.1 204 No Content\r\n\r\n",
    "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n",
    // two messages: only the first is taken
    "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
    // malformed ones
    "GET /a HTTP/1.1\r\nNoColonHere\r\n\r\n",
    "HTTP/1.1 2x0 OK\r\n\r\n",
    "BIND /x HTTP/1.1\r\n\r\n",
    "GET /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
    "not http at all",
    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
};

TEST(HttpMessageParseTest, WholeByteByByteAndRandomSplitsAgree) {
    base::LogCapture quiet;  // the malformed messages log once per way of feeding them
    std::mt19937 rng(20240531);
    for (const char* text : kMessages) {
        const std::string bytes = text;
        const ParseOutcome whole = ParseInPieces(bytes, {});
        EXPECT_EQ(whole, ParseInPieces(bytes, EveryByte(bytes.size()))) << text;
        EXPECT_EQ(whole, ParseAsBlocks(bytes, EveryByte(bytes.size()))) << text;
        for (int round = 0; round < 50; ++round) {
            const std::vector<size_t> cuts = RandomCuts(bytes.size(), &rng);
            ASSERT_EQ(whole, ParseInPieces(bytes, cuts)) << text;
            ASSERT_EQ(whole, ParseAsBlocks(bytes, cuts)) << text;
        }
    }
}

TEST(HttpMessageParseTest, RequestsAndResponses) {
    const ParseOutcome get = ParseInPieces(kMessages[0], {});
    EXPECT_FALSE(get.failed);
    EXPECT_EQ(HTTP_ON_MESSAGE_COMPLETE, get.stage);
    EXPECT_EQ("a,b", get.fields.at("Accept")) << "repeated fields join with a comma";
    EXPECT_EQ(0u, get.fields.count("Content-Type")) << "the content type is held apart";
    EXPECT_EQ("text/plain", get.content_type);
    EXPECT_EQ("http://h:81/a/b?x=1&y=2#f", get.uri) << "Host fills a target without host";

    const ParseOutcome put = ParseInPieces(kMessages[2], {});
    EXPECT_FALSE(put.failed);
    EXPECT_EQ(HTTP_METHOD_PUT, put.method);
    EXPECT_EQ(0, put.minor);
    EXPECT_EQ("abcdefg", put.body);
    EXPECT_EQ("", put.fields.at("X-Empty"));
    EXPECT_EQ("t", put.fields.at("Trailer"));
    EXPECT_EQ("http://host:8080/p", put.uri);

    EXPECT_EQ(HTTP_METHOD_MSEARCH, ParseInPieces(kMessages[3], {}).method);

    const ParseOutcome ok = ParseInPieces(kMessages[4], {});
    EXPECT_EQ("hello", ok.body);
    EXPECT_EQ("a=1,b=2", ok.fields.at("Set-Cookie"));
    EXPECT_EQ("/", ok.uri) << "responses skip URI parsing";

    const ParseOutcome not_found = ParseInPieces(kMessages[5], {});
    EXPECT_EQ(404, not_found.status);
    EXPECT_EQ("not found", not_found.body);

    const ParseOutcome to_eof = ParseInPieces(kMessages[6], {});
    EXPECT_EQ(HTTP_ON_MESSAGE_COMPLETE, to_eof.stage);
    EXPECT_EQ("the body runs to the end of the connection", to_eof.body);
}

TEST(HttpMessageParseTest, MajorVersionAboveOneIsTakenAsOne) {
    base::LogCapture log;
    const ParseOutcome s = ParseInPieces("HTTP/2.3 200 OK\r\nContent-Length: 0\r\n\r\n", {});
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(1, s.major);
    EXPECT_EQ(3, s.minor);
    EXPECT_TRUE(log.contains("Invalid major_version=2"));
}

TEST(HttpMessageParseTest, StopsAtTheEndOfTheMessage) {
    const std::string two = kMessages[9];
    HttpMessage first;
    const ssize_t n = first.ParseFromArray(two.data(), two.size());
    ASSERT_EQ(static_cast<ssize_t>(two.find("GET /2")), n);
    EXPECT_TRUE(first.Completed());
    EXPECT_EQ("/1", first.header().uri().path());
    EXPECT_EQ(static_cast<size_t>(n), first.parsed_length());
    {
        base::LogCapture log;
        EXPECT_EQ(-1, first.ParseFromArray("x", 1));
        EXPECT_TRUE(log.contains("Append data(len=1) to already-completed message"));
    }
    EXPECT_EQ(0, first.ParseFromArray(nullptr, 0));

    HttpMessage second;
    ASSERT_EQ(static_cast<ssize_t>(two.size()) - n,
              second.ParseFromArray(two.data() + n, two.size() - n));
    EXPECT_EQ("/2", second.header().uri().path());
}

TEST(HttpMessageParseTest, MalformedMessagesFail) {
    for (size_t i = 10; i < sizeof(kMessages) / sizeof(kMessages[0]); ++i) {
        EXPECT_TRUE(ParseInPieces(kMessages[i], {}).failed) << kMessages[i];
    }
    base::LogCapture log;
    EXPECT_TRUE(ParseInPieces("GET /a HTTP/1.1\r\n: v\r\n\r\n", {}).failed);
}

TEST(HttpMessageParseTest, FailedParseLogsNoCredentials) {
    const std::string old_verbose = google::GetCommandLineFlagInfoOrDie("verbose").current_value;
    ASSERT_FALSE(google::SetCommandLineOption("verbose", "99").empty());
    base::LogCapture log;
    const std::string bad =
        "POST / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nTransfer-Encoding: chunked\r\n\r\n"
        "zz\r\n";
    HttpMessage whole;
    EXPECT_EQ(-1, whole.ParseFromArray(bad.data(), bad.size()));
    HttpMessage blocks;
    base::IOBuf buf;
    buf.append(bad);
    EXPECT_EQ(-1, blocks.ParseFromIOBuf(buf));
    google::SetCommandLineOption("verbose", old_verbose.c_str());
    EXPECT_TRUE(log.contains("Fail to parse http message"));
    EXPECT_FALSE(log.contains("c2VjcmV0"));
}

TEST(HttpMessageParseTest, BodyLimit) {
    const std::string ten = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    {
        FlagSetter<int64_t> limit(&FLAGS_http_max_body_size, 5);
        base::LogCapture log;
        EXPECT_TRUE(ParseInPieces(ten, {}).failed);
        EXPECT_TRUE(log.contains("Body size=10 exceeds limit=5 for uri=/"));
    }
    FlagSetter<int64_t> no_limit(&FLAGS_http_max_body_size, 0);
    EXPECT_EQ("0123456789", ParseInPieces(ten, {}).body);
}

TEST(HttpMessageParseTest, DuplicateFieldsCanStaySeparate) {
    FlagSetter<bool> keep(&FLAGS_http_response_allow_multiple_duplicate_headers, true);
    HttpMessage m;
    const std::string text = "HTTP/1.1 200 OK\r\nAccept: a\r\nAccept: b\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), m.ParseFromArray(text.data(), text.size()));
    EXPECT_EQ("a" + DUPLICATE_HEADER_KEY_SEPARATOR + "b", *m.header().GetHeader("accept"));

    base::IOBuf out;
    SerializeHttpResponse(&out, &m.header(), nullptr);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nAccept: a\r\nAccept: b\r\n\r\n", out.to_string());
}

TEST(HttpMessageParseTest, CookiesAloneCanStaySeparate) {
    FlagSetter<bool> cookies(&FLAGS_http_response_allow_multiple_set_cookies, true);
    HttpMessage m;
    const std::string text =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nVia: x\r\nVia: y\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), m.ParseFromArray(text.data(), text.size()));
    EXPECT_EQ("x,y", *m.header().GetHeader("via"));
    base::IOBuf out;
    SerializeHttpResponse(&out, &m.header(), nullptr);
    const std::string written = out.to_string();
    EXPECT_NE(std::string::npos, written.find("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"));
    EXPECT_NE(std::string::npos, written.find("Via: x,y\r\n"));
}

TEST(HttpMessageParseTest, VerboseTraceLeavesCredentialsOut) {
    FlagSetter<bool> verbose(&FLAGS_http_verbose, true);
    FlagSetter<int32_t> body_length(&FLAGS_http_verbose_max_body_length, 4);
    base::LogCapture log;
    const std::string text =
        "POST /p HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCookie: session=secret\r\n"
        "Proxy-Authorization: secret\r\nX-Plain: shown\r\nContent-Length: 10\r\n\r\n0123456789";
    const ParseOutcome s = ParseInPieces(text, EveryByte(text.size()));
    EXPECT_FALSE(s.failed);
    const std::string trace = log.text();
    EXPECT_NE(std::string::npos, trace.find("[HTTP REQUEST @")) << trace;
    EXPECT_NE(std::string::npos, trace.find("< POST /p HTTP/1.1")) << trace;
    EXPECT_NE(std::string::npos, trace.find("< Authorization: <redacted>")) << trace;
    EXPECT_NE(std::string::npos, trace.find("< Cookie: <redacted>")) << trace;
    EXPECT_NE(std::string::npos, trace.find("< X-Plain: shown")) << trace;
    EXPECT_NE(std::string::npos, trace.find("\n<\n0123\n<skipped 6 bytes>")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("secret")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("c2VjcmV0")) << trace;
}

class RecordingReader : public ProgressiveReader {
public:
    base::Status OnReadOnePart(const void* data, size_t length) override {
        parts.emplace_back(static_cast<const char*>(data), length);
        if (static_cast<int>(parts.size()) == refuse_part) {
            return base::Status(-1, "refused");
        }
        return base::Status();
    }
    void OnEndOfMessage(const base::Status& status) override {
        ++ends;
        end_status = status;
    }
    std::string joined() const {
        std::string all;
        for (const std::string& part : parts) {
            all += part;
        }
        return all;
    }

    std::vector<std::string> parts;
    int ends = 0;
    base::Status end_status;
    int refuse_part = -1;  // 1-based number of the part to refuse
};

class ProgressiveBodyTest : public ::testing::Test {
protected:
    ProgressiveBodyTest() : message(true) {}

    // Feeds text and expects it all taken.
    void Feed(const std::string& text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), message.ParseFromArray(text.data(), text.size()))
            << text;
    }

    HttpMessage message;
};

TEST_F(ProgressiveBodyTest, BytesBeforeTheReaderComeFirstAndInOrder) {
    Feed("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n");
    Feed("abc");
    Feed("def");
    RecordingReader reader;
    message.SetBodyReader(&reader);
    EXPECT_EQ("abcdef", reader.joined());
    Feed("ghi");
    EXPECT_EQ("abcdefghi", reader.joined());
    EXPECT_EQ(1, reader.ends);
    EXPECT_TRUE(reader.end_status.ok());
}

TEST_F(ProgressiveBodyTest, ReaderAfterCompletionGetsEverythingAndIsNotKept) {
    Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(message.Completed());
    RecordingReader reader;
    message.SetBodyReader(&reader);
    EXPECT_EQ("hello", reader.joined());
    EXPECT_EQ(1, reader.ends);
    EXPECT_TRUE(reader.end_status.ok());
}

TEST_F(ProgressiveBodyTest, ChunkModeDeliversWholeChunks) {
    FlagSetter<bool> chunks(&FLAGS_http_on_read_one_part_when_chunk_complete, true);
    const std::string text =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
    const size_t body_start = text.find("\r\n\r\n") + 4;
    Feed(text.substr(0, body_start));
    RecordingReader reader;
    message.SetBodyReader(&reader);
    for (size_t i = body_start; i < text.size(); i += 2) {
        Feed(text.substr(i, 2));
    }
    EXPECT_EQ((std::vector<std::string>{"abc", "defg"}), reader.parts);
    EXPECT_EQ(1, reader.ends);
}

TEST_F(ProgressiveBodyTest, ChunkModeBuffersWholeChunksBeforeTheReader) {
    FlagSetter<bool> chunks(&FLAGS_http_on_read_one_part_when_chunk_complete, true);
    const std::string text =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
    for (size_t i = 0; i < text.size(); i += 2) {
        Feed(text.substr(i, 2));
    }
    RecordingReader reader;
    message.SetBodyReader(&reader);
    EXPECT_EQ((std::vector<std::string>{"abc", "defg"}), reader.parts);
    EXPECT_EQ(1, reader.ends);
}

TEST_F(ProgressiveBodyTest, SecondReaderIsRefused) {
    Feed("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
    RecordingReader first;
    RecordingReader second;
    message.SetBodyReader(&first);
    message.SetBodyReader(&second);
    EXPECT_EQ(1, second.ends);
    EXPECT_EQ(1, second.end_status.error_code());
    EXPECT_EQ("SetBodyReader is called more than once", second.end_status.error_str());
    Feed("cd");
    EXPECT_EQ("abcd", first.joined());
    EXPECT_TRUE(second.parts.empty());
}

TEST_F(ProgressiveBodyTest, DestroyedWithAReaderEndsIt) {
    RecordingReader reader;
    {
        HttpMessage open(true);
        const std::string head = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab";
        ASSERT_EQ(static_cast<ssize_t>(head.size()), open.ParseFromArray(head.data(), head.size()));
        open.SetBodyReader(&reader);
    }
    EXPECT_EQ("ab", reader.joined());
    EXPECT_EQ(1, reader.ends);
    EXPECT_EQ(ECONNRESET, reader.end_status.error_code());
    EXPECT_EQ("The socket was broken", reader.end_status.error_str());
}

TEST_F(ProgressiveBodyTest, RefusedPartFailsTheParse) {
    Feed("POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n");
    RecordingReader reader;
    reader.refuse_part = 2;
    message.SetBodyReader(&reader);
    Feed("ab");
    EXPECT_EQ(-1, message.ParseFromArray("cd", 2));
    EXPECT_EQ(1, reader.ends);
    EXPECT_EQ("refused", reader.end_status.error_str());
}

TEST_F(ProgressiveBodyTest, RefusalWhileInstallingSendsTheRestNowhere) {
    Feed("POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nab");
    RecordingReader reader;
    reader.refuse_part = 1;
    message.SetBodyReader(&reader);
    EXPECT_EQ(1, reader.ends);
    EXPECT_EQ("refused", reader.end_status.error_str());
    EXPECT_EQ(-1, message.ParseFromArray("cd", 2)) << "later body bytes fail the parse";
    EXPECT_EQ(1u, reader.parts.size());
}

TEST_F(ProgressiveBodyTest, WholeModeRefusesReaders) {
    HttpMessage whole(false);
    RecordingReader reader;
    whole.SetBodyReader(&reader);
    EXPECT_EQ(1, reader.ends);
    EXPECT_EQ("Call SetBodyReader on HttpMessage with read_body_progressively=false",
              reader.end_status.error_str());
}

TEST_F(ProgressiveBodyTest, ReaderInstalledFromAnotherThreadSeesEveryByteOnce) {
    std::string body;
    for (int i = 0; i < 3000; ++i) {
        body.push_back(static_cast<char>('a' + i % 26));
    }
    Feed("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    RecordingReader reader;
    std::thread installer([this, &reader] { message.SetBodyReader(&reader); });
    for (size_t i = 0; i < body.size(); i += 7) {
        Feed(body.substr(i, 7));
    }
    installer.join();
    EXPECT_EQ(body, reader.joined());
    EXPECT_EQ(1, reader.ends);
    EXPECT_TRUE(reader.end_status.ok());
}

TEST(SerializeHttpTest, Request) {
    HttpHeader h;
    h.set_method(HTTP_METHOD_POST);
    h.uri().set_host("h");
    h.uri().set_port(8080);
    base::IOBuf content;
    content.append("abc");
    base::IOBuf out;
    out.append("stale");
    SerializeHttpRequest(&out, &h, base::EndPoint(), &content);
    EXPECT_EQ(
        "POST / HTTP/1.1\r\nContent-Length: 3\r\nHost: h:8080\r\nAccept: */*\r\n"
        "User-Agent: zelno-rpc/1.0 curl/7.0\r\n\r\nabc",
        out.to_string());

    h.set_method(HTTP_METHOD_GET);
    SerializeHttpRequest(&out, &h, base::EndPoint(), &content);
    EXPECT_EQ(
        "GET / HTTP/1.1\r\nHost: h:8080\r\nAccept: */*\r\nUser-Agent: zelno-rpc/1.0 curl/7.0"
        "\r\n\r\n",
        out.to_string());

    FlagSetter<bool> get_body(&FLAGS_serialize_http_request_allow_get_method_to_carry_body, true);
    SerializeHttpRequest(&out, &h, base::EndPoint(), &content);
    EXPECT_NE(std::string::npos, out.to_string().find("Content-Length: 3\r\n"));
    EXPECT_EQ("abc", out.to_string().substr(out.size() - 3));
}

TEST(SerializeHttpTest, RequestHostFallsBackToThePeer) {
    HttpHeader h;
    h.set_method(HTTP_METHOD_PUT);
    ASSERT_EQ(0, h.uri().SetHttpURL("/p?q=1"));
    h.set_content_type("application/json");
    h.SetHeader("Content-Length", "999");
    h.SetHeader("Accept", "text/plain");
    base::EndPoint peer;
    ASSERT_EQ(0, base::str2endpoint("10.0.0.1:8000", &peer));
    base::IOBuf out;
    SerializeHttpRequest(&out, &h, peer, nullptr);
    EXPECT_EQ(
        "PUT /p?q=1 HTTP/1.1\r\nContent-Length: 0\r\nHost: 10.0.0.1:8000\r\n"
        "Content-Type: application/json\r\nAccept: text/plain\r\n"
        "User-Agent: zelno-rpc/1.0 curl/7.0\r\n\r\n",
        out.to_string());
    EXPECT_EQ(nullptr, h.GetHeader("Content-Length")) << "the caller's length is replaced";
}

TEST(SerializeHttpTest, UserInfoCredentialsOnlyWhenAllowed) {
    HttpHeader h;
    ASSERT_EQ(0, h.uri().SetHttpURL("http://user:pw@h/"));
    base::IOBuf out;
    SerializeHttpRequest(&out, &h, base::EndPoint(), nullptr);
    EXPECT_EQ(std::string::npos, out.to_string().find("Authorization"));
    SerializeHttpRequest(&out, &h, base::EndPoint(), nullptr, true);
    EXPECT_NE(std::string::npos, out.to_string().find("Authorization: Basic dXNlcjpwdw==\r\n"));
    h.SetHeader("authorization", "Bearer t");
    SerializeHttpRequest(&out, &h, base::EndPoint(), nullptr, true);
    EXPECT_EQ(std::string::npos, out.to_string().find("Basic"));
}

TEST(SerializeHttpTest, Response) {
    HttpHeader h;
    h.set_status_code(404);
    base::IOBuf empty;
    base::IOBuf out;
    SerializeHttpResponse(&out, &h, &empty);
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", out.to_string());

    h.set_status_code(200);
    h.set_content_type("text/plain");
    h.SetHeader("Transfer-Encoding", "chunked");
    SerializeHttpResponse(&out, &h, nullptr);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
              out.to_string());

    base::IOBuf content;
    content.append("body");
    h.RemoveHeader("Transfer-Encoding");
    SerializeHttpResponse(&out, &h, &content);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\nbody",
              out.to_string());
    EXPECT_TRUE(content.empty()) << "the content is moved into the response";
}

TEST(SerializeHttpTest, FieldsWithLineBreaksAreLeftOut) {
    HttpHeader h;
    h.SetHeader("X-Injected", "v\r\nSet-Cookie: evil=1");
    h.SetHeader("X-Fine", "ok");
    base::LogCapture log;
    base::IOBuf out;
    SerializeHttpResponse(&out, &h, nullptr);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nX-Fine: ok\r\n\r\n", out.to_string());
    SerializeHttpRequest(&out, &h, base::EndPoint(), nullptr);
    EXPECT_EQ(std::string::npos, out.to_string().find("evil"));
    EXPECT_TRUE(log.contains("X-Injected"));
}

TEST(SerializeHttpTest, WrittenMessagesParseBack) {
    HttpHeader h;
    h.set_method(HTTP_METHOD_POST);
    ASSERT_EQ(0, h.uri().SetHttpURL("http://h:81/svc/m?a=1"));
    h.SetHeader("X-A", "1");
    base::IOBuf content;
    content.append("payload");
    base::IOBuf out;
    SerializeHttpRequest(&out, &h, base::EndPoint(), &content);
    HttpMessage m;
    ASSERT_EQ(static_cast<ssize_t>(out.size()), m.ParseFromIOBuf(out));
    ASSERT_TRUE(m.Completed());
    EXPECT_EQ(HTTP_METHOD_POST, m.header().method());
    EXPECT_EQ("/svc/m", m.header().uri().path());
    EXPECT_EQ("h", m.header().uri().host());
    EXPECT_EQ(81, m.header().uri().port());
    EXPECT_EQ("payload", m.body().to_string());
}

TEST(HttpParserNamesTest, StateNumberingMatchesTheLibrary) {
    struct Case {
        const char* bytes;
        const char* state;
        const char* header_state;
    } cases[] = {
        {"", "s_start_req_or_res", "h_general"},
        {"G", "s_req_method", "h_general"},
        {"HT", "s_res_HT", "h_general"},
        {"HTTP/1.1 ", "s_res_first_status_code", "h_general"},
        {"HTTP/1.1 200 OK\r", "s_res_line_almost_done", "h_general"},
        {"GET /a?", "s_req_query_string_start", "h_general"},
        {"GET /a#b", "s_req_fragment", "h_general"},
        {"GET /a H", "s_req_http_H", "h_general"},
        {"GET /a HTTP/1.1\r", "s_req_line_almost_done", "h_general"},
        {"GET / HTTP/1.1\r\nContent-Length: 1", "s_header_value", "h_content_length_num"},
        {"GET / HTTP/1.1\r\nConnection: close", "s_header_value", "h_connection_close"},
        {"GET / HTTP/1.1\r\nUpgrade:", "s_header_value_discard_ws", "h_upgrade"},
        {"GET / HTTP/1.1\r\nX: v\r\n\r", "s_headers_almost_done", "h_general"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;", "s_chunk_parameters",
         "h_transfer_encoding_chunked"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r", "s_chunk_data_done",
         "h_transfer_encoding_chunked"},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "s_body_identity",
         "h_content_length_num"},
        {"HTTP/1.1 200 OK\r\n\r\nab", "s_body_identity_eof", "h_general"},
    };
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    for (const Case& c : cases) {
        http_parser parser;
        http_parser_init(&parser, HTTP_BOTH);
        http_parser_execute(&parser, &settings, c.bytes, strlen(c.bytes));
        ASSERT_EQ(HPE_OK, parser.http_errno) << c.bytes;
        EXPECT_STREQ(c.state, http_parser_state_name(parser.state)) << c.bytes;
        EXPECT_STREQ(c.header_state, http_parser_header_state_name(parser.header_state))
            << c.bytes;
    }
    EXPECT_STREQ("UNKNOWN", http_parser_state_name(0));
    EXPECT_STREQ("UNKNOWN", http_parser_state_name(200));
    EXPECT_STREQ("HTTP_BOTH", http_parser_type_name(HTTP_BOTH));
}

TEST(HttpParserNamesTest, WhereAFailedParseStopped) {
    struct Case {
        const char* bytes;
        bool after_queries;
        bool after_version;
    } cases[] = {
        {"GET /a\x01", false, false},
        {"GET /a HTTP/1.1\r\nBad Header\r\n\r\n", true, true},
        {"GET /a HTTP/x", true, false},
        {"HTTP/1.1 2x", false, true},
        {"HTTP/x", false, false},
        {"HTTP/1.1 200 OK\r\nBad Header\r\n", true, true},
    };
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    for (const Case& c : cases) {
        http_parser parser;
        http_parser_init(&parser, HTTP_BOTH);
        http_parser_execute(&parser, &settings, c.bytes, strlen(c.bytes));
        ASSERT_NE(HPE_OK, parser.http_errno) << c.bytes;
        EXPECT_EQ(c.after_queries, is_failed_after_queries(&parser)) << c.bytes;
        EXPECT_EQ(c.after_version, is_failed_after_http_version(&parser)) << c.bytes;
    }
    http_parser fine;
    http_parser_init(&fine, HTTP_BOTH);
    EXPECT_FALSE(is_failed_after_queries(&fine));
    EXPECT_FALSE(is_failed_after_http_version(&fine));
}

TEST(HttpParserNamesTest, UrlCharacters) {
    for (int c = 0; c < 256; ++c) {
        const bool expected = c >= 128 || c == '\t' || c == '\f' ||
                              (c >= 33 && c <= 126 && c != '#' && c != '?');
        EXPECT_EQ(expected, is_url_char(static_cast<unsigned char>(c))) << c;
    }
}

TEST(HttpParserNamesTest, MethodNumbersOfTheLibrary) {
    struct Case {
        unsigned int parser_method;
        bool known;
        HttpMethod method;
    } cases[] = {
        {HTTP_GET, true, HTTP_METHOD_GET},         {HTTP_UNLOCK, true, HTTP_METHOD_UNLOCK},
        {HTTP_REPORT, true, HTTP_METHOD_REPORT},   {HTTP_MSEARCH, true, HTTP_METHOD_MSEARCH},
        {HTTP_MKCALENDAR, true, HTTP_METHOD_MKCALENDAR}, {HTTP_BIND, false, HTTP_METHOD_GET},
        {HTTP_SOURCE, false, HTTP_METHOD_GET},     {200, false, HTTP_METHOD_GET},
    };
    for (const Case& c : cases) {
        HttpMethod method = HTTP_METHOD_GET;
        EXPECT_EQ(c.known, HttpMethodFromParserMethod(c.parser_method, &method)) << c.parser_method;
        EXPECT_EQ(c.method, method) << c.parser_method;
    }
}

TEST(HttpParserNamesTest, OneLineDump) {
    HttpMessage m;
    const std::string text = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), m.ParseFromArray(text.data(), text.size()));
    std::ostringstream os;
    os << m.parser();
    const std::string dump = os.str();
    EXPECT_NE(std::string::npos, dump.find("{type=HTTP_REQUEST flags=`F_CHUNKED|'")) << dump;
    EXPECT_NE(std::string::npos, dump.find(" state=s_chunk_size_start")) << dump;
    EXPECT_NE(std::string::npos, dump.find(" http_errno=`success'")) << dump;
    EXPECT_NE(std::string::npos, dump.find(" method=POST")) << dump;
    EXPECT_EQ(std::string::npos, dump.find("status_code=")) << dump;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
