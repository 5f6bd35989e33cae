// The three-file appender (types "ZULOG" and "ZUNET"): splits records into the legacy logger's
// layout of files: NOTICE, TRACE and DEBUG into the device's file, FATAL and WARNING into
// "<file>.wf", and self-defined levels (when the device's mask has any) into "<file>.sf". ZULOG
// makes its three parts with the FILE type, ZUNET with the NET type.

#pragma once

#include "vexlog/appender/appender.h"

namespace vexspace {

class ZulogAppender : public Appender {
public:
    ZulogAppender();
    ~ZulogAppender() override;
    int open(void* arg) override { return 0; }
    int close(void* arg) override { return 0; }
    int syncid(void* arg) override { return 0; }
    // Hands the event to each part, which filters by its own mask. 0, or -1 as soon as one fails.
    int print(Event* event) override;
    int binprint(void* buf, int size) override;

    static Appender* getAppender(vex_device_t* dev);
    static Appender* tryAppender(vex_device_t* dev);

private:
    // The parts are owned by the name registry (a part may be shared with a plain FILE device).
    Appender* _wfapp;
    Appender* _ntapp;
    Appender* _sfapp;
};

}  // namespace vexspace
