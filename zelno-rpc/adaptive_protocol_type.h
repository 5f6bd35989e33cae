// AdaptiveProtocolType: the protocol option of a channel, given as a ProtocolType number or as
// the protocol's registered name, with an optional protocol parameter that every call of the
// channel carries.

#pragma once

#include <string>

#include "base/strings/string_piece.h"
#include "proto/zelno/rpc/options.pb.h"

namespace zelno {
namespace rpc {

class AdaptiveProtocolType {
public:
    // The native protocol, zelno_std.
    AdaptiveProtocolType() : _type(PROTOCOL_ZELNO_STD) {}
    AdaptiveProtocolType(ProtocolType type) : _type(type) {}

    // Clears the name and the parameter.
    void operator=(ProtocolType type);
    // The protocol registered under `name` (ignoring case; PROTOCOL_UNKNOWN with an ERROR line
    // when there is none), keeping the name as given. Clears the parameter. Runs the global
    // initialisation.
    void operator=(const base::StringPiece& name);

    operator ProtocolType() const { return _type; }
    // The name as given, else the registered name of the type ("unknown" when none).
    const char* name() const;

    // The protocol parameter; when not empty it becomes the parameter of every call.
    const std::string& param() const { return _param; }
    void set_param(const std::string& param) { _param = param; }

private:
    ProtocolType _type;
    std::string _name;
    std::string _param;
};

}  // namespace rpc
}  // namespace zelno
