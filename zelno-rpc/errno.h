// zelno::rpc::Errno: the RPC framework's error codes. They share one integer space with the
// system's errno values, the thread library's codes and the product's codes, so one enumeration
// names the whole space: an alias SYS_<name> for every system error number 1..129, then the
// framework's own codes.
//
// The texts of the framework's codes are registered with base::DescribeCustomizedErrno while the
// process starts (static initialisation of errno.cpp); from then on berror(code) gives them.

#pragma once

#include <errno.h>

namespace zelno {
namespace rpc {

enum Errno {
    SYS_EPERM = EPERM,
    SYS_ENOENT = ENOENT,
    SYS_ESRCH = ESRCH,
    SYS_EINTR = EINTR,
    SYS_EIO = EIO,
    SYS_ENXIO = ENXIO,
    SYS_E2BIG = E2BIG,
    SYS_ENOEXEC = ENOEXEC,
    SYS_EBADF = EBADF,
    SYS_ECHILD = ECHILD,
    SYS_EAGAIN = EAGAIN,
    SYS_ENOMEM = ENOMEM,
    SYS_EACCES = EACCES,
    SYS_EFAULT = EFAULT,
    SYS_ENOTBLK = ENOTBLK,
    SYS_EBUSY = EBUSY,
    SYS_EEXIST = EEXIST,
    SYS_EXDEV = EXDEV,
    SYS_ENODEV = ENODEV,
    SYS_ENOTDIR = ENOTDIR,
    SYS_EISDIR = EISDIR,
    SYS_EINVAL = EINVAL,
    SYS_ENFILE = ENFILE,
    SYS_EMFILE = EMFILE,
    SYS_ENOTTY = ENOTTY,
    SYS_ETXTBSY = ETXTBSY,
    SYS_EFBIG = EFBIG,
    SYS_ENOSPC = ENOSPC,
    SYS_ESPIPE = ESPIPE,
    SYS_EROFS = EROFS,
    SYS_EMLINK = EMLINK,
    SYS_EPIPE = EPIPE,
    SYS_EDOM = EDOM,
    SYS_ERANGE = ERANGE,
    SYS_EDEADLK = EDEADLK,
    SYS_ENAMETOOLONG = ENAMETOOLONG,
    SYS_ENOLCK = ENOLCK,
    SYS_ENOSYS = ENOSYS,
    SYS_ENOTEMPTY = ENOTEMPTY,
    SYS_ELOOP = ELOOP,
    SYS_ENOMSG = ENOMSG,
    SYS_EIDRM = EIDRM,
    SYS_ECHRNG = ECHRNG,
    SYS_EL2NSYNC = EL2NSYNC,
    SYS_EL3HLT = EL3HLT,
    SYS_EL3RST = EL3RST,
    SYS_ELNRNG = ELNRNG,
    SYS_EUNATCH = EUNATCH,
    SYS_ENOCSI = ENOCSI,
    SYS_EL2HLT = EL2HLT,
    SYS_EBADE = EBADE,
    SYS_EBADR = EBADR,
    SYS_EXFULL = EXFULL,
    SYS_ENOANO = ENOANO,
    SYS_EBADRQC = EBADRQC,
    SYS_EBADSLT = EBADSLT,
    SYS_EBFONT = EBFONT,
    SYS_ENOSTR = ENOSTR,
    SYS_ENODATA = ENODATA,
    SYS_ETIME = ETIME,
    SYS_ENOSR = ENOSR,
    SYS_ENONET = ENONET,
    SYS_ENOPKG = ENOPKG,
    SYS_EREMOTE = EREMOTE,
    SYS_ENOLINK = ENOLINK,
    SYS_EADV = EADV,
    SYS_ESRMNT = ESRMNT,
    SYS_ECOMM = ECOMM,
    SYS_EPROTO = EPROTO,
    SYS_EMULTIHOP = EMULTIHOP,
    SYS_EDOTDOT = EDOTDOT,
    SYS_EBADMSG = EBADMSG,
    SYS_EOVERFLOW = EOVERFLOW,
    SYS_ENOTUNIQ = ENOTUNIQ,
    SYS_EBADFD = EBADFD,
    SYS_EREMCHG = EREMCHG,
    SYS_ELIBACC = ELIBACC,
    SYS_ELIBBAD = ELIBBAD,
    SYS_ELIBSCN = ELIBSCN,
    SYS_ELIBMAX = ELIBMAX,
    SYS_ELIBEXEC = ELIBEXEC,
    SYS_EILSEQ = EILSEQ,
    SYS_ERESTART = ERESTART,
    SYS_ESTRPIPE = ESTRPIPE,
    SYS_EUSERS = EUSERS,
    SYS_ENOTSOCK = ENOTSOCK,
    SYS_EDESTADDRREQ = EDESTADDRREQ,
    SYS_EMSGSIZE = EMSGSIZE,
    SYS_EPROTOTYPE = EPROTOTYPE,
    SYS_ENOPROTOOPT = ENOPROTOOPT,
    SYS_EPROTONOSUPPORT = EPROTONOSUPPORT,
    SYS_ESOCKTNOSUPPORT = ESOCKTNOSUPPORT,
    SYS_EOPNOTSUPP = EOPNOTSUPP,
    SYS_EPFNOSUPPORT = EPFNOSUPPORT,
    SYS_EAFNOSUPPORT = EAFNOSUPPORT,
    SYS_EADDRINUSE = EADDRINUSE,
    SYS_EADDRNOTAVAIL = EADDRNOTAVAIL,
    SYS_ENETDOWN = ENETDOWN,
    SYS_ENETUNREACH = ENETUNREACH,
    SYS_ENETRESET = ENETRESET,
    SYS_ECONNABORTED = ECONNABORTED,
    SYS_ECONNRESET = ECONNRESET,
    SYS_ENOBUFS = ENOBUFS,
    SYS_EISCONN = EISCONN,
    SYS_ENOTCONN = ENOTCONN,
    SYS_ESHUTDOWN = ESHUTDOWN,
    SYS_ETOOMANYREFS = ETOOMANYREFS,
    SYS_ETIMEDOUT = ETIMEDOUT,
    SYS_ECONNREFUSED = ECONNREFUSED,
    SYS_EHOSTDOWN = EHOSTDOWN,
    SYS_EHOSTUNREACH = EHOSTUNREACH,
    SYS_EALREADY = EALREADY,
    SYS_EINPROGRESS = EINPROGRESS,
    SYS_ESTALE = ESTALE,
    SYS_EUCLEAN = EUCLEAN,
    SYS_ENOTNAM = ENOTNAM,
    SYS_ENAVAIL = ENAVAIL,
    SYS_EISNAM = EISNAM,
    SYS_EREMOTEIO = EREMOTEIO,
    SYS_EDQUOT = EDQUOT,
    SYS_ENOMEDIUM = ENOMEDIUM,
    SYS_EMEDIUMTYPE = EMEDIUMTYPE,
    SYS_ECANCELED = ECANCELED,
    SYS_ENOKEY = ENOKEY,
    SYS_EKEYEXPIRED = EKEYEXPIRED,
    SYS_EKEYREVOKED = EKEYREVOKED,
    SYS_EKEYREJECTED = EKEYREJECTED,

    // Errors of a call, raised by the framework on either side.
    ENOSERVICE = 1001,        // "No such service"
    ENOMETHOD = 1002,         // "No such method"
    EREQUEST = 1003,          // "Bad request"
    EAUTH = 1004,             // "Authentication failed"
    ETOOMANYFAILS = 1005,     // "Too many sub channels failed"
    EPCHANFINISH = 1006,      // "ParallelChannel finished"
    EBACKUPREQUEST = 1007,    // "Sending backup request": raised by a call's own backup timer
    ERPCTIMEDOUT = 1008,      // "RPC call is timed out": raised by a call's own time-out timer
    EFAILEDSOCKET = 1009,     // "Broken socket"
    EHTTP = 1010,             // "Bad http call"
    EOVERCROWDED = 1011,      // "The server is overcrowded"
    ERTMPPUBLISHABLE = 1012,  // "RtmpRetryingClientStream is publishable"
    ERTMPCREATESTREAM = 1013, // "createStream was rejected by the RTMP server"
    EEOF = 1014,              // "Got EOF"
    EUNUSED = 1015,           // "The socket was not needed"
    ESSL = 1016,              // "SSL related operation failed"
    EFLOWDROP = 1017,         // "Drop Request initiatively"
    EH2RUNOUTSTREAMS = 1018,  // "The H2 socket was run out of streams"
    EROUTE = 1019,            // "Fail to route with RouteChannel"
    EXDSERROR = 1020,         // "Fail to get xds config"

    // Errors of a server or of the framework itself.
    EINTERNAL = 2001,  // "General internal error"
    ERESPONSE = 2002,  // "Bad response"
    ELOGOFF = 2003,    // "Server is stopping"
    ELIMIT = 2004,     // "Reached server's max_concurrency"
    ECLOSE = 2005,     // "Close socket initiatively"
    EJTP = 2006,       // "Bad Jtp response"

    // Errors of the RDMA transport.
    ERDMA = 3001,     // "RDMA verbs error"
    ERDMAMEM = 3002,  // "Memory not registered for RDMA"
};

}  // namespace rpc
}  // namespace zelno
