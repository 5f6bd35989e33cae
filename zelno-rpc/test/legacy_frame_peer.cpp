#include "zelno-rpc/test/legacy_frame_peer.h"

#include <stdlib.h>

namespace zelno {
namespace rpc {

std::unique_ptr<LegacyFramePeer> LegacyFramePeer::Start(const std::string& protocol,
                                                        std::string* error) {
    tovra::testing::FakeProcess::Options options;
    options.args = {protocol};
    if (protocol == "jtp") {
        options.args.push_back(ZELNO_RPC_VELPACK_READER_DIR);
    }
    std::unique_ptr<tovra::testing::FakeProcess> process =
        tovra::testing::FakeProcess::Start(ZELNO_RPC_LEGACY_FRAME_PEER, options, error);
    if (process == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<LegacyFramePeer>(new LegacyFramePeer(std::move(process)));
}

bool LegacyFramePeer::Command(const std::string& line, rapidjson::Document* reply) {
    std::string text;
    if (!_process->Command(line, &text)) {
        return false;
    }
    reply->Parse(text.c_str());
    return !reply->HasParseError() && reply->IsObject() && reply->HasMember("ok") &&
           (*reply)["ok"].IsTrue();
}

std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

}  // namespace rpc
}  // namespace zelno
