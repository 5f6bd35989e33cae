// The Raft library's own status codes. They share one integer space with the system's error
// numbers and travel in base::Status codes, closure statuses and RPC error codes. No text is
// registered for them: every status that carries one also carries its own message.

#pragma once

namespace raft {

enum RaftError {
    ERAFTTIMEDOUT = 10001,
    ESTATEMACHINE = 10002,
    ECATCHUP = 10003,
    ELEADERREMOVED = 10004,
    ESETPEER = 10005,
    ENODESHUTDOWN = 10006,
    EHIGHERTERMREQUEST = 10007,
    EHIGHERTERMRESPONSE = 10008,
    EBADNODE = 10009,
    EVOTEFORCANDIDATE = 10010,
    ENEWLEADER = 10011,
    ELEADERCONFLICT = 10012,
    ETRANSFERLEADERSHIP = 10013,
    ELOGDELETED = 10014,
    ENOMOREUSERLOG = 10015,
    EREADONLY = 10016,
};

}  // namespace raft
