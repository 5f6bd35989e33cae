#include "zelno-rpc/adaptive_protocol_type.h"

#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

void AdaptiveProtocolType::operator=(ProtocolType type) {
    _type = type;
    _name.clear();
    _param.clear();
}

void AdaptiveProtocolType::operator=(const base::StringPiece& name) {
    _type = StringToProtocolType(name, true);
    _name.assign(name.data(), name.size());
    _param.clear();
}

const char* AdaptiveProtocolType::name() const {
    return !_name.empty() ? _name.c_str() : ProtocolTypeToString(_type);
}

}  // namespace rpc
}  // namespace zelno
