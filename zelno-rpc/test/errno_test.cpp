// The framework's error codes: their numbers, their texts through berror, and the SYS_ aliases of
// the system's numbers.

#include "zelno-rpc/errno.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "base/errno.h"

namespace zelno {
namespace rpc {
namespace {

TEST(ErrnoTest, EveryFrameworkCodeHasItsText) {
    struct Case {
        int code;
        int number;
        const char* text;
    } cases[] = {
        {ENOSERVICE, 1001, "No such service"},
        {ENOMETHOD, 1002, "No such method"},
        {EREQUEST, 1003, "Bad request"},
        {EAUTH, 1004, "Authentication failed"},
        {ETOOMANYFAILS, 1005, "Too many sub channels failed"},
        {EPCHANFINISH, 1006, "ParallelChannel finished"},
        {EBACKUPREQUEST, 1007, "Sending backup request"},
        {ERPCTIMEDOUT, 1008, "RPC call is timed out"},
        {EFAILEDSOCKET, 1009, "Broken socket"},
        {EHTTP, 1010, "Bad http call"},
        {EOVERCROWDED, 1011, "The server is overcrowded"},
        {ERTMPPUBLISHABLE, 1012, "RtmpRetryingClientStream is publishable"},
        {ERTMPCREATESTREAM, 1013, "createStream was rejected by the RTMP server"},
        {EEOF, 1014, "Got EOF"},
        {EUNUSED, 1015, "The socket was not needed"},
        {ESSL, 1016, "SSL related operation failed"},
        {EFLOWDROP, 1017, "Drop Request initiatively"},
        {EH2RUNOUTSTREAMS, 1018, "The H2 socket was run out of streams"},
        {EROUTE, 1019, "Fail to route with RouteChannel"},
        {EXDSERROR, 1020, "Fail to get xds config"},
        {EINTERNAL, 2001, "General internal error"},
        {ERESPONSE, 2002, "Bad response"},
        {ELOGOFF, 2003, "Server is stopping"},
        {ELIMIT, 2004, "Reached server's max_concurrency"},
        {ECLOSE, 2005, "Close socket initiatively"},
        {EJTP, 2006, "Bad Jtp response"},
        {ERDMA, 3001, "RDMA verbs error"},
        {ERDMAMEM, 3002, "Memory not registered for RDMA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.number, c.code);
        EXPECT_STREQ(c.text, berror(c.code)) << c.number;
    }
}

TEST(ErrnoTest, SystemAliasesKeepTheSystemNumbers) {
    EXPECT_EQ(EPERM, SYS_EPERM);
    EXPECT_EQ(ENOENT, SYS_ENOENT);
    EXPECT_EQ(ECANCELED, SYS_ECANCELED);
    EXPECT_EQ(129, SYS_EKEYREJECTED);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
