#include "zelno-rpc/adaptive_connection_type.h"

#include <strings.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {

namespace {

bool EqualsIgnoringCase(const base::StringPiece& text, const char* name) {
    return text.size() == strlen(name) && strncasecmp(text.data(), name, text.size()) == 0;
}

}  // namespace

ConnectionType StringToConnectionType(const base::StringPiece& type, bool print_log_on_unknown) {
    if (EqualsIgnoringCase(type, "single")) {
        return CONNECTION_TYPE_SINGLE;
    }
    if (EqualsIgnoringCase(type, "pooled")) {
        return CONNECTION_TYPE_POOLED;
    }
    if (EqualsIgnoringCase(type, "short")) {
        return CONNECTION_TYPE_SHORT;
    }
    LOG_IF(ERROR, print_log_on_unknown && !type.empty())
        << "Unknown connection_type `" << type << "', supported types: single pooled short";
    return CONNECTION_TYPE_UNKNOWN;
}

const char* ConnectionTypeToString(ConnectionType type) {
    switch (type) {
    case CONNECTION_TYPE_SINGLE:
        return "single";
    case CONNECTION_TYPE_POOLED:
        return "pooled";
    case CONNECTION_TYPE_SHORT:
        return "short";
    default:
        return "unknown";
    }
}

void AdaptiveConnectionType::operator=(const base::StringPiece& name) {
    if (name.empty()) {
        _type = CONNECTION_TYPE_UNKNOWN;
        _error = false;
        return;
    }
    _type = StringToConnectionType(name, true);
    _error = _type == CONNECTION_TYPE_UNKNOWN;
}

}  // namespace rpc
}  // namespace zelno
