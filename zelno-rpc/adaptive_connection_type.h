// Connection types named as text ("single", "pooled", "short") or as ConnectionType values, and
// AdaptiveConnectionType, the option field that accepts either form and remembers a bad name.

#pragma once

#include "base/strings/string_piece.h"
#include "proto/zelno/rpc/options.pb.h"

namespace zelno {
namespace rpc {

// "single", "pooled" or "short" compared ignoring case and by exact length; anything else is
// CONNECTION_TYPE_UNKNOWN, logged at ERROR when print_log_on_unknown is set and the text is not
// empty.
ConnectionType StringToConnectionType(const base::StringPiece& type,
                                      bool print_log_on_unknown = true);

// "single", "pooled", "short", or "unknown" for any other value (also for sets of several bits).
const char* ConnectionTypeToString(ConnectionType type);

class AdaptiveConnectionType {
public:
    // Unknown (the channel chooses), no error.
    AdaptiveConnectionType() : _type(CONNECTION_TYPE_UNKNOWN), _error(false) {}
    AdaptiveConnectionType(ConnectionType type) : _type(type), _error(false) {}

    void operator=(ConnectionType type) {
        _type = type;
        _error = false;
    }
    // Empty text: unknown without an error. Otherwise the named type; an unknown name gives
    // CONNECTION_TYPE_UNKNOWN with the error set (and an ERROR line).
    void operator=(const base::StringPiece& name);

    operator ConnectionType() const { return _type; }
    const char* name() const { return ConnectionTypeToString(_type); }
    // The last name assigned named no known type.
    bool has_error() const { return _error; }

private:
    ConnectionType _type;
    bool _error;
};

}  // namespace rpc
}  // namespace zelno
