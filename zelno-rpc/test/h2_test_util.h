// Helpers of the HPACK and HTTP/2 tests: wire bytes in lower-case hexadecimal, as the RFCs print
// them, and the log lines a case wrote.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "base/iobuf.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"

namespace zelno {
namespace rpc {
namespace testutil {

inline std::string ToHex(const std::string& bytes) {
    std::string hex = base::HexEncode(bytes.data(), bytes.size());
    for (char& c : hex) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return hex;
}

inline std::string ToHex(const base::IOBuf& buf) { return ToHex(buf.to_string()); }

// The bytes of an even-length hexadecimal text; an empty text gives no bytes. A text that is no
// hexadecimal gives a buffer of its own text, which no test expects.
inline base::IOBuf FromHex(const std::string& hex) {
    base::IOBuf buf;
    std::vector<uint8_t> bytes;
    if (hex.empty()) {
        return buf;
    }
    if (!base::HexStringToBytes(hex, &bytes)) {
        buf.append("not hex: " + hex);
        return buf;
    }
    buf.append(bytes.data(), bytes.size());
    return buf;
}

// Collects the log lines written while it lives, for tests that check a message.
class LogCapture {
public:
    LogCapture() : _previous(logging::SetLogSink(&_sink)) {}
    ~LogCapture() { logging::SetLogSink(_previous); }
    bool Contains(const std::string& text) const { return _sink.find(text) != std::string::npos; }

private:
    logging::StringSink _sink;
    logging::LogSink* _previous;
};

}  // namespace testutil
}  // namespace rpc
}  // namespace zelno
