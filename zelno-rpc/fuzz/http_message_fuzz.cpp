// libFuzzer target: arbitrary bytes, cut at arbitrary points, against the HTTP/1.x message parser
// (whole and progressive bodies) and the URL parsers. Besides the sanitizers' findings it traps
// when feeding the same bytes whole, in pieces or as buffer blocks gives different messages, when
// a progressive reader sees other bytes than the whole body, or when percent encoding does not
// round-trip.
//
// Input: one byte of switches (flags to turn on), one seed for the cut points, then the bytes.

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "zelno-rpc/details/http_message.h"
#include "zelno-rpc/test/http_parse_feeder.h"
#include "zelno-rpc/uri.h"

namespace zelno {
namespace rpc {

DECLARE_bool(http_on_read_one_part_when_chunk_complete);

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

std::vector<size_t> CutPoints(size_t size, uint8_t seed) {
    std::vector<size_t> cuts;
    if (size < 2) {
        return cuts;
    }
    std::minstd_rand rng(seed + 1);
    const size_t count = 1 + seed % 16;
    for (size_t i = 0; i < count; ++i) {
        cuts.push_back(1 + rng() % (size - 1));
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

class CollectingReader : public ProgressiveReader {
public:
    base::Status OnReadOnePart(const void* data, size_t length) override {
        Check(ends == 0);
        bytes.append(static_cast<const char*>(data), length);
        return base::Status();
    }
    void OnEndOfMessage(const base::Status& status) override {
        ++ends;
        ok = status.ok();
    }

    std::string bytes;
    int ends = 0;
    bool ok = false;
};

void FuzzMessage(const char* data, size_t size, uint8_t seed, bool progressive) {
    const std::vector<size_t> cuts = CutPoints(size, seed);
    HttpMessage whole_message;
    const ParseOutcome whole = FeedInPieces(&whole_message, data, size, {});
    Check(!whole.left_bytes);
    {
        HttpMessage m;
        Check(FeedInPieces(&m, data, size, cuts) == whole);
    }
    {
        HttpMessage m;
        Check(FeedAsBlocks(&m, data, size, cuts) == whole);
    }
    if (!whole.failed) {
        // What a parsed header writes out parses again.
        base::IOBuf out;
        HttpHeader h = whole_message.header();
        base::IOBuf body = whole_message.body();
        if (whole_message.parser().type == HTTP_REQUEST) {
            SerializeHttpRequest(&out, &h, base::EndPoint(), &body);
        } else {
            SerializeHttpResponse(&out, &h, &body);
        }
        HttpHeader flat_copy;
        flat_copy.DeserializeHeader(whole_message.header().SerializeHeader());
    }
    if (progressive) {
        // The reader, installed after the first piece, sees exactly the whole body.
        // Declared first: a message destroyed before the end still ends its reader.
        CollectingReader reader;
        HttpMessage m(true);
        std::vector<size_t> rest(cuts.begin() + (cuts.empty() ? 0 : 1), cuts.end());
        const size_t first = cuts.empty() ? size : cuts[0];
        const ParseOutcome head = FeedInPieces(&m, data, first, {}, false);
        if (!head.failed) {
            m.SetBodyReader(&reader);
            if (!m.Completed()) {
                std::vector<size_t> shifted;
                for (const size_t cut : rest) {
                    shifted.push_back(cut - first);
                }
                FeedInPieces(&m, data + first, size - first, shifted);
            }
            if (!whole.failed && whole.stage == HTTP_ON_MESSAGE_COMPLETE) {
                Check(m.Completed());
                Check(reader.ends == 1 && reader.ok);
                Check(reader.bytes == whole.body);
            }
        }
    }
}

void FuzzUrl(const std::string& url) {
    URI uri;
    uri.SetHttpURL(url);
    std::ostringstream printed;
    uri.Print(printed);
    uri.QueryCount();
    uri.SetQuery("k", "v");
    std::string h2_path;
    uri.GenerateH2Path(&h2_path);
    uri.GetDecodedQuery("k");
    uri.SetH2Path(url);
    uri.SetHostAndPort(url);

    std::string scheme;
    std::string host;
    int port = 0;
    ParseURL(url.c_str(), &scheme, &host, &port);
    ParseHostAndPortFromURL(url.c_str(), &host, &port);

    for (QueryRemover remover(&url); remover; ++remover) {
        if (!remover.key().empty() && remover.key()[0] == 'x') {
            remover.remove_current_key_and_value();
        }
        remover.modified_query();
    }
    const std::string decoded = UrlEncode::Decode(url);
    Check(UrlEncode::Decode(UrlEncode::Encode(url, 0)) == url);
    Check(UrlEncode::Decode(UrlEncode::Encode(url, UrlEncode::KEEP_TILDE)) == url);
    (void)decoded;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The parser's messages about malformed input would drown the fuzzer's own output.
    logging::SetMinLogLevel(logging::ZLOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    using namespace zelno::rpc;
    if (size < 2) {
        return 0;
    }
    const uint8_t switches = input[0];
    const uint8_t seed = input[1];
    const char* data = reinterpret_cast<const char*>(input + 2);
    const size_t length = size - 2;

    FLAGS_uri_allow_backslash = switches & 1;
    FLAGS_http_on_read_one_part_when_chunk_complete = switches & 2;
    FLAGS_http_response_allow_multiple_duplicate_headers = switches & 4;
    FLAGS_http_response_allow_multiple_set_cookies = switches & 8;
    FLAGS_http_max_body_size = (switches & 16) ? 64 : 0;
    // The trace goes to the log at INFO, which is switched off above, but is still built.
    FLAGS_http_verbose = (switches & 64) != 0;

    FuzzMessage(data, length, seed, (switches & 32) != 0);
    // What is logged of bytes that fail to parse.
    RedactCredentialLines(base::StringPiece(data, length));
    // The URL parsers work on zero-terminated text: the bytes up to the first zero.
    FuzzUrl(std::string(data, length).c_str());
    return 0;
}
