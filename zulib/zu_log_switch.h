// The process-wide log switch shared by zulib's legacy logger and the vexlog library, and the
// seam through which the legacy logger hands its calls to vexlog.
//
// vexlog lives above zulib, so zulib cannot call it by name. vexlog installs its entry points
// here before it ever sets the switch to ZU_LOG_SWITCH_VEXLOG; while the switch says vexlog, the
// legacy logger calls them instead of writing itself.

#pragma once

#include <stdarg.h>

enum ZuLogSwitch {
    ZU_LOG_SWITCH_NONE = 0,    // no logger is open
    ZU_LOG_SWITCH_ZULOG = 1,   // the legacy logger is open
    ZU_LOG_SWITCH_VEXLOG = 2,  // vexlog is open
};

namespace zulib {

// The switch; a relaxed atomic read, callable on every write from any thread.
int log_switch();
void set_log_switch(int value);

// vexlog's entry points, each with the meaning of the vexlog call of the same name.
struct VexlogEntryPoints {
    int (*writelog_args)(int level, const char* fmt, va_list args);
    int (*openlog_r)();
    int (*closelog)(int wait_ms);
    int (*closelog_r)();
    int (*log_enabled)(int level);
};

// Installs entry points that stay valid for the life of the process. Callable any time; the
// legacy logger reads them only while the switch says vexlog.
void set_vexlog_entry_points(const VexlogEntryPoints* entry_points);
// The installed entry points, or null.
const VexlogEntryPoints* vexlog_entry_points();

}  // namespace zulib
