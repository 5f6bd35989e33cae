#include "zelno-rpc/errno.h"

#include "base/errno.h"

namespace zelno {
namespace rpc {
namespace {

struct CodeText {
    int code;
    const char* name;
    const char* text;
};

// In registration order; the texts are the ones every log line and error text shows.
const CodeText kCodeTexts[] = {
    {ENOSERVICE, "zelno::rpc::ENOSERVICE", "No such service"},
    {ENOMETHOD, "zelno::rpc::ENOMETHOD", "No such method"},
    {EREQUEST, "zelno::rpc::EREQUEST", "Bad request"},
    {EAUTH, "zelno::rpc::EAUTH", "Authentication failed"},
    {ETOOMANYFAILS, "zelno::rpc::ETOOMANYFAILS", "Too many sub channels failed"},
    {EPCHANFINISH, "zelno::rpc::EPCHANFINISH", "ParallelChannel finished"},
    {EBACKUPREQUEST, "zelno::rpc::EBACKUPREQUEST", "Sending backup request"},
    {ERPCTIMEDOUT, "zelno::rpc::ERPCTIMEDOUT", "RPC call is timed out"},
    {EFAILEDSOCKET, "zelno::rpc::EFAILEDSOCKET", "Broken socket"},
    {EHTTP, "zelno::rpc::EHTTP", "Bad http call"},
    {EOVERCROWDED, "zelno::rpc::EOVERCROWDED", "The server is overcrowded"},
    {ERTMPPUBLISHABLE, "zelno::rpc::ERTMPPUBLISHABLE", "RtmpRetryingClientStream is publishable"},
    {ERTMPCREATESTREAM, "zelno::rpc::ERTMPCREATESTREAM",
     "createStream was rejected by the RTMP server"},
    {EEOF, "zelno::rpc::EEOF", "Got EOF"},
    {EUNUSED, "zelno::rpc::EUNUSED", "The socket was not needed"},
    {ESSL, "zelno::rpc::ESSL", "SSL related operation failed"},
    {EFLOWDROP, "zelno::rpc::EFLOWDROP", "Drop Request initiatively"},
    {EH2RUNOUTSTREAMS, "zelno::rpc::EH2RUNOUTSTREAMS", "The H2 socket was run out of streams"},
    {EROUTE, "zelno::rpc::EROUTE", "Fail to route with RouteChannel"},
    {EXDSERROR, "zelno::rpc::EXDSERROR", "Fail to get xds config"},
    {ERDMA, "zelno::rpc::ERDMA", "RDMA verbs error"},
    {ERDMAMEM, "zelno::rpc::ERDMAMEM", "Memory not registered for RDMA"},
    {EINTERNAL, "zelno::rpc::EINTERNAL", "General internal error"},
    {ERESPONSE, "zelno::rpc::ERESPONSE", "Bad response"},
    {ELOGOFF, "zelno::rpc::ELOGOFF", "Server is stopping"},
    {ELIMIT, "zelno::rpc::ELIMIT", "Reached server's max_concurrency"},
    {ECLOSE, "zelno::rpc::ECLOSE", "Close socket initiatively"},
    {EJTP, "zelno::rpc::EJTP", "Bad Jtp response"},
};

int RegisterCodeTexts() {
    for (const CodeText& entry : kCodeTexts) {
        base::DescribeCustomizedErrno(entry.code, entry.name, entry.text);
    }
    return 0;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno

// Registered before main, so that even a log line written during another library's static
// initialisation shows the framework's texts. Every program that links the library pulls this
// object in by this symbol (see CMakeLists.txt), used or not.
extern "C" {
int zelno_rpc_error_texts_registered = zelno::rpc::RegisterCodeTexts();
}
