// The layout of the mount client's log lines: the level name (or its first letter), the local
// date and time with microseconds, the kernel thread id, then the message, which the log sink
// formats as "file:line] text":
//
//   FATAL 1215 15:51:00.123456 12345 src/client.impl:88] cannot reach the master
//
// With the front end's --log_year the date carries the year first ("20261215"). The line is cut
// so that its newline always fits the event's render buffer.

#pragma once

#include "vexlog/layout.h"

namespace logging {

struct VexlogLayoutOptions {
    VexlogLayoutOptions() : shorter_log_level(true) {}
    bool shorter_log_level;  // write only the first letter of the level name
};

class VexlogLayout : public vexspace::Layout {
public:
    // options null means shorter_log_level true; otherwise they are copied.
    explicit VexlogLayout(const VexlogLayoutOptions* options);
    ~VexlogLayout() override;

    // 0, or -1 when the event's render buffer is smaller than 2 bytes.
    int format(vexspace::Event* event) override;

private:
    VexlogLayoutOptions _options;
};

}  // namespace logging
