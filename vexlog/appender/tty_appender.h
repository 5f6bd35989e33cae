// The terminal appender (type "TTY"): renders each accepted event and writes it to standard error.
// One per layout. Writes with single standard-I/O calls and takes no lock.

#pragma once

#include "vexlog/appender/appender.h"

namespace vexspace {

class TtyAppender : public Appender {
public:
    ~TtyAppender() override;
    int open(void* arg) override { return 0; }
    int close(void* arg) override { return 0; }
    int print(Event* event) override;
    int binprint(void* buf, int size) override;

    // The terminal appender of dev's layout (the default layout when dev has none), made on first
    // request.
    static Appender* getAppender(vex_device_t* dev);
    static Appender* tryAppender(vex_device_t* dev);
};

}  // namespace vexspace
