// The process-wide checker of the log senders: one thread that, every 10 seconds, reconnects the
// dead servers of every registered sender, and the wait for the senders' queues to drain when the
// library closes. Made on the first registration; its thread runs until vexlog_del_gcheckSvr.

#pragma once

#include <pthread.h>

#include "vexlog/xthread.h"

namespace vexspace {

class SendSvr;

class CheckSvr {
public:
    CheckSvr();
    // Stops and joins the thread (it wakes at once).
    ~CheckSvr();

    // Watches svr; the first registration starts the thread. 0, or -1 when 32 are held.
    int registerServer(SendSvr* svr);
    // Stops watching svr (its destructor calls this).
    void unregisterServer(SendSvr* svr);
    // Polls every 100 ms, at most wait ms (negative: 2^31 - 1), until every sender's queue is
    // empty, then waits 100 ms more for the batches in flight. 0.
    int checkOver(int wait);
    // Forgets every sender; the thread keeps running. 0.
    int clear();

private:
    static int check_cycle(void* self);

    SendSvr* _servers[32];
    int _size;
    pthread_mutex_t _lock;
    pthread_cond_t _wake;  // ends the 10-second pause early when the checker is deleted
    bool _stopping;
    XThread _tid;
    bool _started;
    int _sleeptime;  // seconds between checks
};

// The process's checker, made on first request.
CheckSvr* vexlog_get_gcheckSvr();
void vexlog_del_gcheckSvr();
// checkOver on the checker when it exists; 0 otherwise.
int vexlog_wait_senders(int wait_ms);
// unregisterServer on the checker when it exists.
void vexlog_forget_sender(SendSvr* svr);

}  // namespace vexspace
