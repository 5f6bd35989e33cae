// The per-thread record that a category fills with one log record and every appender renders.

#pragma once

#include <stdint.h>
#include <sys/time.h>

#define MAXMSGSIZE 2048
#define MAXRENDERMSGSIZE 2048
#define PROCNAMESIZE 64
#define MAXTYPESIZE 64
#define NDCSIZE 64
#define NDCNUM 32

namespace vexspace {

class Appender;

struct NdcPair {
    char key[NDCSIZE];
    char value[NDCSIZE];
};

// Owned by its thread (through a thread-local key whose destructor frees it); only that thread
// fills and renders it.
class Event {
public:
    Event(int message_size, int render_size);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // The calling thread's event, made on first use with the current process-wide sizes; null when
    // memory is short.
    static Event* getEvent();
    // Both process-wide buffer sizes become n, or 2048 when n is below 9. Existing events keep
    // their buffers.
    static void setMaxLogLength(int n);
    // Drops the calling thread's event from the key and makes a new key (the library reset).
    static void reset_event_key();

    // Empties the context pairs, message and rendered line, forgets the appender, version -1 and
    // type ""; level and time stay.
    void reset();
    // Adds a context pair (each text cut to 63 characters). 0, or -1 when 32 pairs are held.
    int push(const char* key, const char* value);
    void setLogVersion(int version) { _log_version = version; }
    void setLogType(const char* type);
    // Doubles both buffers keeping their filled parts. 0, or -1 (nothing changes) when a new size
    // would exceed 1 MiB.
    int resize();

    unsigned int _log_level;
    int _log_version;
    char _log_type[MAXTYPESIZE];
    struct timeval _print_time;
    char _proc_name[PROCNAMESIZE];
    uint64_t _thread_id;  // kernel thread id of the owner
    NdcPair _ndcs[NDCNUM];
    int _ndc_num;
    char* _msgbuf;
    int _msgbuf_size;
    int _msgbuf_len;
    char* _render_msgbuf;
    int _render_msgbuf_size;
    int _render_msgbuf_len;
    Appender* _nowapp;  // the asynchronous appender rendering this event, if any
};

}  // namespace vexspace
