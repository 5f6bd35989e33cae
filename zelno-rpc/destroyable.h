// zelno::rpc::Destroyable: an object that its holder gives back with Destroy() rather than delete,
// because only the object knows how it was made (a pool, an arena, a plain new). Protocol parsing
// contexts and cut input messages are Destroyable.

#pragma once

namespace zelno {
namespace rpc {

class Destroyable {
public:
    virtual ~Destroyable() {}
    // Ends the object's life the way its maker chose; the holder must not touch it afterwards.
    virtual void Destroy() = 0;
};

}  // namespace rpc
}  // namespace zelno
