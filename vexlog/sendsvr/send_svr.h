// The log senders of the network appender. A sender owns a list of log servers, a bounded queue of
// rendered records and one thread that takes batches from the queue, picks a live server and
// writes each batch as one data message. Every network appender naming the same server list shares
// one sender (NetAppenderSvr::getServer). What cannot be sent goes to the appenders' backup files.
//
// Threads: appenders push from any thread (under the queue's mutex); the sender thread pops and
// sends; the checker thread (vexlog/sendsvr/check_svr.h) reconnects dead servers. _lock guards the
// servers' sockets and validity and the appender list. Senders are owned by the name registry and
// deleted when the library closes; the destructor stops the thread and hands what is still queued
// to the backups.

#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/uio.h>

#include "vexlog/sendsvr/loghead.h"
#include "vexlog/sendsvr/server_list.h"
#include "vexlog/xqueue.h"
#include "vexlog/xthread.h"

namespace vexspace {

class Event;
class NetAppender;

#define DEFQUEUESIZE 20480
#define MAXREADITEMS 640
#define DEFMAXAPPENDER 1024
#define DEFPOPTO 5
#define MAXSVRNAMESIZE 1024
#define CHECKTIMEOUT 10000

// A queued record: its appender and its logitem_t, then the text and a NUL, in one allocation.
struct netdata_t {
    NetAppender* appender;
    logitem_t item;
    char text[1];
};

class SendSvr {
public:
    SendSvr();
    // Stops the thread, closes the servers, hands queued records to the backups.
    virtual ~SendSvr();

    // Queues a rendered event. 0, or -1 when the queue is full or memory is short.
    virtual int push(void* event) = 0;
    // Parses list, connects (check: with the checker watching), starts the thread. 0 or -1.
    virtual int createServer(const char* list, bool check);
    // One cycle of the sender thread: XTHREAD_RUN, or XTHREAD_STOP once the queue was stopped.
    virtual int run() = 0;
    // Frees the first n items of the read buffer.
    virtual void erasedata(int n);
    // Stops the thread (waits for its current cycle). 0.
    virtual int stop();
    virtual int initServer(const char* list) = 0;

    // Adds an appender that the sender opens on every server it switches to. 0, or -1 when 1024
    // are held or a server refused to open the appender's file.
    int registAppender(NetAppender* app);
    // Forgets an appender that is going away.
    void unregistAppender(NetAppender* app);
    // In list order: a valid server ends the search; otherwise the server is reconnected within
    // ms. 0 when a server is valid, -1 when none. Takes _lock.
    int checkalive(int ms);
    // 0 when a server is valid, else checkalive. Takes _lock.
    int tryalive(int ms);
    // Records waiting in the queue.
    int queued();
    const char* name() const { return _name; }

protected:
    int checkalive_locked(int ms);
    int tryalive_locked(int ms);
    void close_safe(int i);
    // Hands items to their appenders' backups (records without a backup are lost) and frees them.
    void to_backups(netdata_t** items, int n);

    pthread_mutex_t _lock;
    XSigQu<netdata_t*> _queue;
    netdata_t* _readbuf[MAXREADITEMS];
    server_t _svrs[MAXSVRNUM];
    char _name[MAXSVRNAMESIZE];
    int _svrsiz;
    NetAppender* _inappender[DEFMAXAPPENDER];
    int _inappsize;
    char _sendbuf[1024];
    int _wtto;
    int _rdto;
    int _coto;
    int _run;
    int _now;  // the server in use, -1 none
    XThread _tid;

private:
    static int thread_cycle(void* self);
    bool _started;

    SendSvr(const SendSvr&) = delete;
    SendSvr& operator=(const SendSvr&) = delete;
};

class NetAppenderSvr : public SendSvr {
public:
    NetAppenderSvr();
    ~NetAppenderSvr() override;

    int push(void* event) override;
    int run() override;
    int initServer(const char* list) override;

    // The sender of the server list, registered under its host:port entries; made when missing.
    // Null (after a diagnostic) when the list does not parse or the sender cannot start.
    static NetAppenderSvr* getServer(const char* list);

protected:
    // Picks a live server, re-opening every appender on a server it switches to. Under _lock.
    bool synchandle();
    // One data message of the n items (runs of one appender share one record). Under _lock.
    bool senddata(netdata_t** items, int n);

    struct iovec _iovecs[MAXREADITEMS + 1];
};

}  // namespace vexspace
