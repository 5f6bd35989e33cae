// What a server needs to speak the mongo protocol: the per-connection context and the adaptor
// that makes contexts and error replies. Set ServerOptions::mongo_service_adaptor (not owned; it
// must outlive the server) and add a service implementing zelno::rpc::MongoService.

#pragma once

#include "base/iobuf.h"
#include "zelno-rpc/shared_object.h"

namespace zelno {
namespace rpc {

// The state of one client connection (a MongoDB session). Shared by every call on the connection
// through Controller::mongo_session_data(); guarding it among concurrent calls is the service's
// business. Deleted with its last reference.
class MongoContext : public SharedObject {
public:
    ~MongoContext() override {}
};

class MongoServiceAdaptor {
public:
    virtual ~MongoServiceAdaptor() {}

    // Writes a complete MongoDB error reply to the request whose id is response_to into *out.
    // Used for every call that failed, before or in its method.
    virtual void WriteErrorReply(int response_to, base::IOBuf* out) const = 0;

    // A new context for a connection's first message; null when there is no room, which closes the
    // connection.
    virtual MongoContext* CreateConnectionContext() const = 0;
};

}  // namespace rpc
}  // namespace zelno
