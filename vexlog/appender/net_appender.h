// The network appender (type "NET"): ships rendered log lines to a log server over TCP. Records are
// queued to the log sender shared by every network appender naming the same server list
// (vexlog/sendsvr/send_svr.h), which writes them in batches framed by the 36-byte log header. Each
// appender opens a remote file on the server (the device's file name, under the server entry's
// path) and tags its records with the handle it gets back. What cannot be sent goes to a backup
// file appender in the directory of the first server entry's path ("./" without one).
//
// The device's auth text is never printed and is not put on the wire: the sender's connections
// are plain TCP, neither authenticated nor encrypted, so the open request's auth field stays
// empty (one diagnostic, without the text, says so when a device sets one).
//
// Devices naming the same server list and file share one appender (registry key
// "NET:<host>/<file>"), owned by the name registry.

#pragma once

#include "vexlog/appender/appender.h"
#include "vexlog/sendsvr/loghead.h"
#include "vexlog/sendsvr/server_list.h"

#define NETTALKTIMEOUT 1000

namespace vexspace {

class NetAppenderSvr;

class NetAppender : public Appender {
public:
    NetAppender();
    ~NetAppender() override;

    // With a null arg: finds the sender of the device's server list and registers with it. 0 or
    // -1 (no sender, too many appenders, or a server refused the remote file).
    int open(void* arg) override;
    // Opens the remote file on server's connection: 0; -1 when the exchange failed; -2 when the
    // server refused (its error code is printed with the file name).
    int openRemote(server_t* server);
    // Forgets the remote handle. 0.
    int close(void* arg) override;
    // Stops the sender. 0.
    int stop() override;
    // Queues the rendered event; when the queue refuses it, the backup writes it. 0 or -1.
    int print(Event* event) override;
    // Not supported: prints a diagnostic. 0.
    int binprint(void* buf, int size) override;
    int syncid(void* arg) override { return 0; }

    // The handle of the remote file, -1 while none is open.
    int remote_handle() const { return _id; }

    static Appender* getAppender(vex_device_t* dev);
    static Appender* tryAppender(vex_device_t* dev);

private:
    struct OpenRequest {
        loghead_t head;
        logsvr_req_t body;
    };
    struct OpenResponse {
        loghead_t head;
        logsvr_res_t body;
    };

    OpenRequest _req;
    OpenResponse _res;
    NetAppenderSvr* _sendsvr;
    bool _auth_noted;
};

}  // namespace vexspace
