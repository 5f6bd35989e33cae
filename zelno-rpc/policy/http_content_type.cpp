#include "zelno-rpc/policy/http_content_type.h"

#include <stdint.h>

namespace zelno {
namespace rpc {
namespace policy {

namespace {

const size_t GRPC_PREFIX_SIZE = 5;

// The subtype must be followed by the end of the text or by ';'.
bool IsSubtype(const base::StringPiece& rest, const base::StringPiece& subtype) {
    return rest.starts_with(subtype) &&
           (rest.size() == subtype.size() || rest[subtype.size()] == ';');
}

HttpContentType ClassifySubtype(const base::StringPiece& rest) {
    if (IsSubtype(rest, "json")) {
        return HTTP_CONTENT_JSON;
    }
    if (IsSubtype(rest, "proto") || IsSubtype(rest, "x-protobuf")) {
        return HTTP_CONTENT_PROTO;
    }
    return HTTP_CONTENT_OTHERS;
}

}  // namespace

HttpContentType ParseContentType(base::StringPiece content_type, bool* is_grpc_ct) {
    const base::StringPiece application = "application/";
    if (content_type.size() <= 11 || !content_type.starts_with(application)) {
        return HTTP_CONTENT_OTHERS;
    }
    base::StringPiece rest = content_type.substr(application.size());
    if (rest.size() < 4) {
        return HTTP_CONTENT_OTHERS;
    }
    const base::StringPiece grpc = "grpc";
    if (rest.starts_with(grpc)) {
        if (rest.size() == grpc.size() || rest[grpc.size()] == ';') {
            if (is_grpc_ct != nullptr) {
                *is_grpc_ct = true;
            }
            return HTTP_CONTENT_PROTO;
        }
        if (rest[grpc.size()] == '+') {
            if (is_grpc_ct != nullptr) {
                *is_grpc_ct = true;
            }
            rest = rest.substr(grpc.size() + 1);
            if (rest.size() < 4) {
                return HTTP_CONTENT_OTHERS;
            }
        }
    }
    return ClassifySubtype(rest);
}

void AddGrpcPrefix(base::IOBuf* body, bool compressed) {
    const uint32_t size = static_cast<uint32_t>(body->size());
    const char prefix[GRPC_PREFIX_SIZE] = {
        static_cast<char>(compressed ? 1 : 0), static_cast<char>(size >> 24),
        static_cast<char>(size >> 16),         static_cast<char>(size >> 8),
        static_cast<char>(size),
    };
    base::IOBuf prefixed;
    prefixed.append(prefix, sizeof(prefix));
    prefixed.append(body->movable());
    body->swap(prefixed);
}

bool RemoveGrpcPrefix(base::IOBuf* body, bool* compressed) {
    if (body->empty()) {
        *compressed = false;
        return true;
    }
    if (body->size() < GRPC_PREFIX_SIZE) {
        return false;
    }
    unsigned char prefix[GRPC_PREFIX_SIZE];
    body->cutn(prefix, sizeof(prefix));
    *compressed = prefix[0] != 0;
    const uint32_t size = (static_cast<uint32_t>(prefix[1]) << 24) |
                          (static_cast<uint32_t>(prefix[2]) << 16) |
                          (static_cast<uint32_t>(prefix[3]) << 8) | static_cast<uint32_t>(prefix[4]);
    return size == body->size();
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
