// rozoduduru: the mount client of TovraFS. Mounts one namespace on a local directory and serves it
// until it is unmounted or told to stop by SIGHUP, SIGINT or SIGTERM.

#include <stdio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "client/tovra_client.h"
#include "vexlog/vexlog_sink.h"
#include "fuse/fuse_op.h"

int main(int argc, char** argv) {
    // The client's shutdown runs at exit and still signs the uploads of files left open; OpenSSL's
    // own exit handler, registered on first use and so run before it, would free what they sign
    // with. OpenSSL is left to the end of the process instead.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    int result;
    {
        tovrafs::FuseOp fuse_op;
        result = fuse_op.start(argc, argv);
        if (result != 0) {
            // A failed start must not run the client's exit handlers: they stop services that may
            // never have started. What it printed must still reach a redirected output, and the
            // reason it logged the log file (the writer may be asynchronous).
            logging::VexlogSink::GetInstance()->Unload();
            fflush(nullptr);
            _exit(result);
        }
    }
    // The orderly stop, which stores what is still open, runs here, before exit begins: at exit the
    // libraries' statics made on first use (the object-storage SDK's among them) are destroyed
    // before the exit handler registered at client start, while the uploads would still use
    // them. The exit handler then finds nothing left to do.
    tovrafs::TovraShutdown();
    return 0;
}
