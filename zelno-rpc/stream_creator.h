// zelno::rpc::StreamCreator and StreamUserData: the call path's hooks for protocols whose calls
// become streams on a shared connection instead of owning the connection for the try.
//
// A controller with a stream creator asks it, at every try, for the connection that carries the
// try (the creator may replace the socket the load balancer chose) and for the try's stream data.
// The try's data is told once when the try ends; the creator is told once when the call ends.
// Both run with the call's id locked, in whichever thread drives the call at that moment.

#pragma once

#include "zelno-rpc/socket_id.h"

namespace zelno {
namespace rpc {

class Controller;

// What a stream creator keeps for one try of a call.
class StreamUserData {
public:
    virtual ~StreamUserData() {}

    // The try ended: `sending_sock` is the connection it was written to (null when it got none),
    // `error_code` how it ended (0 for success) and `end_of_rpc` whether the call ends with it.
    // The call forgets the object after this call; the object frees itself when it is done.
    virtual void DestroyStreamUserData(SocketUniquePtr& sending_sock, Controller* cntl,
                                       int error_code, bool end_of_rpc) = 0;
};

class StreamCreator {
public:
    virtual ~StreamCreator() {}

    // At each try, with *inout the socket chosen for the server: replaces *inout with the
    // connection that carries the try and gives the try's data. On failure the creator records
    // the error on `cntl` (the try then fails) and may give null.
    virtual StreamUserData* OnCreatingStream(SocketUniquePtr* inout, Controller* cntl) = 0;

    // Once, when the call ends, before its completion runs.
    virtual void DestroyStreamCreator(Controller* cntl) = 0;
};

}  // namespace rpc
}  // namespace zelno
