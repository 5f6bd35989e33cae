// The product's error codes.
//
// They travel in `Status.errcode` and fill the product's status values, sharing one integer space
// with the system's errno values (below 1000), the RPC framework's codes (1001 to 1020, 2001 to
// 2006, 3001 and 3002) and the thread library's ESTOP (-20). No text is registered for them: every
// status carries its own message.

#pragma once

namespace tovrafs {

enum OPErrCode : int {
    EOK = 0,
    // Not the leader of its Raft group; `Status.leader_hint` may name the leader.
    ENOTLEADER = 100001,
    // The request belongs on the node named by `Status.leader_hint`.
    EREDIRECT = 100002,
    // The work was already done.
    EDUPLICATE = 100003,
    EEXCEEDLIMIT = 100004,
    // The version of the data found differs from the version asked for.
    EEXPIRE = 100005,
    ENOTREADY = 100006,
    // A batch succeeded for some of its items only.
    EPARTIALSUCCESS = 100007,
    // Never sent by the metadata server, which answers EPERM in its place.
    ENOPERMISSION = 100008,
    ECANCELING = 100009,

    ENOBG = 200001,
    ENOBLK = 200002,
    ENODSK = 200003,
    ENONODE = 200004,
    ENOPOOL = 200005,
    EBADBG = 200006,
    EBADNODE = 200007,
    // The object store's answers: 404, 403, any other failure, 409 and 400.
    ENOZOBSOBJ = 200008,
    EREQZOBSFORBID = 200009,
    EREQZOBSFAIL = 200010,
    EREQZOBSCONFLICT = 200011,
    EREQZOBSBADREQ = 200012,

    ENONS = 300001,
    // The client id under which a client holds its leases has expired at the namespace service.
    ELEASEEXPIRED = 300002,

    // Codes of the client's own open-file and data path; they never travel on the wire.
    EABORT = 400001,
    ESTALED = 400002,
    ENOCACHED = 400003,
    ENEEDRELOCK = 400004,
};

}  // namespace tovrafs
