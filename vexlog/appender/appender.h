// The base of every vexlog output, and the factory that maps a device type to the functions that
// make and find appenders of that type.
//
// An appender is made from a device record (vexlog/vex_device.h), keeps its own copy of it, takes
// events from categories on the writing threads, filters them by its level mask and renders them
// with its layout. Appenders are owned by the name registry and live until the library closes.

#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "vexlog/vex_device.h"

namespace vexspace {

class Event;
class Layout;

class Appender {
public:
    Appender();
    virtual ~Appender();

    virtual int open(void* arg) = 0;
    virtual int close(void* arg) = 0;
    virtual int stop() { return 0; }
    virtual int reset() { return 0; }
    // Writes one event. 0, or -1 when it could not be written.
    virtual int print(Event* event) = 0;
    // Writes bytes as they are. 0 or -1.
    virtual int binprint(void* buf, int size) = 0;
    virtual int flush() { return 0; }
    virtual int init() { return 0; }
    virtual int syncid(void* arg) { return 0; }

    // A non-null layout becomes the appender's; null is ignored. 0.
    int setLayout(Layout* layout);
    // Copies every field of dev (configuration items included); the mask becomes dev's log_mask.
    int setDeviceInfo(const vex_device_t* dev);
    int resetMask();
    int emptyMask();
    int addMask(int id);
    int delMask(int id);
    // True when level id is not in the mask.
    bool unInMask(unsigned int id) const { return !((_mask.load(std::memory_order_relaxed) >> (id % 64)) & 1); }

    const vex_device_t& device() const { return _device; }
    Layout* layout() const { return _layout; }
    bool is_open() const { return _open.load(std::memory_order_relaxed) != 0; }
    void set_open(int open) { _open.store(open, std::memory_order_relaxed); }
    Appender* backup() const { return _bkappender; }
    void set_backup(Appender* backup) { _bkappender = backup; }

protected:
    vex_device_t _device;
    int _id;                 // the file descriptor of an AFILE appender; -1 when closed
    std::atomic<int> _open;  // categories skip the appender while 0 (a reload may switch it)
    Layout* _layout;
    std::atomic<uint64_t> _mask;
    pthread_mutex_t _lock;   // guards what a concrete appender shares between threads
    Appender* _bkappender;
};

// Makes (or finds) the appender of a device; null on failure.
typedef Appender* (*AppenderMaker)(vex_device_t* dev);

struct AppenderList {
    char name[16];
    AppenderMaker tryAppender;
    AppenderMaker getAppender;
    AppenderList* next;
};

// One per process. The list is built at start-up ("FILE", "AFILE", "TTY", "ZULOG", "ZUNET", "NET");
// registrations after that are expected before concurrent use.
class AppenderFactory {
public:
    AppenderFactory();
    ~AppenderFactory();

    // -1 for a null name, one longer than 15 characters, one already registered; else 0.
    static int registAppender(const char* name, AppenderMaker getAppender, AppenderMaker tryAppender);
    static AppenderList* searchAppender(const char* name);
    static bool isAppender(const char* name);
    // The appender for dev, made by its type's make function after repairing dev's sizes and
    // texts. Null for an unknown type or a failed make. Serialised process-wide.
    static Appender* getAppender(vex_device_t* dev);
    // The already made appender for dev, or null.
    static Appender* tryAppender(vex_device_t* dev);

private:
    static AppenderList* _head;
    static AppenderList* _tail;
};

}  // namespace vexspace
