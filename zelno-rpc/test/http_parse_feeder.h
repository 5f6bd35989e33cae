// Feeding the bytes of an HTTP/1.x message to HttpMessage in pieces, and what came out of it in a
// form that compares between ways of feeding the same bytes. Shared by the tests and the fuzz
// target.

#pragma once

#include <stddef.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "zelno-rpc/details/http_message.h"

namespace zelno {
namespace rpc {

struct ParseOutcome {
    bool failed = false;
    // An open message left some bytes of a piece untaken (it must take them all).
    bool left_bytes = false;
    size_t consumed = 0;
    HttpParserStage stage = HTTP_ON_MESSAGE_BEGIN;
    std::map<std::string, std::string> fields;
    std::string content_type;
    int major = 0;
    int minor = 0;
    int status = 0;
    HttpMethod method = HTTP_METHOD_GET;
    std::string uri;
    std::string body;

    // A failure is the whole outcome: how far the callbacks got before it depends on the cuts.
    bool operator==(const ParseOutcome& o) const {
        if (failed || o.failed) {
            return failed == o.failed;
        }
        return left_bytes == o.left_bytes && consumed == o.consumed && stage == o.stage &&
               fields == o.fields && content_type == o.content_type && major == o.major &&
               minor == o.minor && status == o.status && method == o.method && uri == o.uri &&
               body == o.body;
    }
    bool operator!=(const ParseOutcome& o) const { return !(*this == o); }
};

inline std::ostream& operator<<(std::ostream& os, const ParseOutcome& s) {
    os << "{failed=" << s.failed << " left_bytes=" << s.left_bytes << " consumed=" << s.consumed
       << " stage=" << s.stage << " version=" << s.major << '.' << s.minor
       << " status=" << s.status << " method=" << s.method << " uri=" << s.uri
       << " content_type=" << s.content_type << " body=" << s.body.size() << " bytes, fields:";
    for (const auto& field : s.fields) {
        os << ' ' << field.first << '=' << field.second;
    }
    return os << '}';
}

inline ParseOutcome TakeOutcome(const HttpMessage& m, bool failed, size_t consumed) {
    ParseOutcome s;
    s.failed = failed;
    s.consumed = consumed;
    s.stage = m.stage();
    const HttpHeader& h = m.header();
    for (HttpHeader::HeaderIterator it = h.HeaderBegin(); it != h.HeaderEnd(); ++it) {
        s.fields[it->first] = it->second;
    }
    s.content_type = h.content_type();
    s.major = h.major_version();
    s.minor = h.minor_version();
    s.status = h.status_code();
    s.method = h.method();
    std::ostringstream uri;
    h.uri().Print(uri);
    s.uri = uri.str();
    s.body = m.body().to_string();
    return s;
}

// Feeds [data, data + size) cut at `cuts` (ascending offsets) to `m` through ParseFromArray, then,
// with `connection_ends`, the end of the connection when the message is still open. Stops at the
// end of the message.
inline ParseOutcome FeedInPieces(HttpMessage* m, const char* data, size_t size,
                                 const std::vector<size_t>& cuts, bool connection_ends = true) {
    size_t consumed = 0;
    size_t begin = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(size);
    bool left_bytes = false;
    for (const size_t end : ends) {
        if (end <= begin || end > size) {
            continue;
        }
        const ssize_t n = m->ParseFromArray(data + begin, end - begin);
        if (n < 0) {
            return TakeOutcome(*m, true, consumed);
        }
        consumed += static_cast<size_t>(n);
        if (m->Completed()) {
            return TakeOutcome(*m, false, consumed);  // what follows belongs to the next message
        }
        left_bytes = left_bytes || static_cast<size_t>(n) != end - begin;
        begin = end;
    }
    if (connection_ends && !m->Completed() && m->ParseFromArray(nullptr, 0) < 0) {
        return TakeOutcome(*m, true, consumed);
    }
    ParseOutcome s = TakeOutcome(*m, false, consumed);
    s.left_bytes = left_bytes;
    return s;
}

// The same bytes as the blocks of one buffer, each piece a block of its own, fed at once.
inline ParseOutcome FeedAsBlocks(HttpMessage* m, const char* data, size_t size,
                                 const std::vector<size_t>& cuts) {
    base::IOBuf buf;
    size_t begin = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(size);
    for (const size_t end : ends) {
        if (end > begin && end <= size) {
            base::IOBuf piece;
            piece.append(data + begin, end - begin);
            buf.append(piece);
            begin = end;
        }
    }
    const ssize_t n = m->ParseFromIOBuf(buf);
    if (n < 0) {
        return TakeOutcome(*m, true, 0);
    }
    if (!m->Completed() && m->ParseFromArray(nullptr, 0) < 0) {
        return TakeOutcome(*m, true, static_cast<size_t>(n));
    }
    ParseOutcome s = TakeOutcome(*m, false, static_cast<size_t>(n));
    s.left_bytes = !m->Completed() && static_cast<size_t>(n) != size;
    return s;
}

}  // namespace rpc
}  // namespace zelno
