// The vexlog library's C interface: opening the library for the process with its devices, a
// handle per thread, writing records, and closing.
//
//   vex_device_t dev;                       // vexlog/vex_device.h
//   snprintf(dev.type, sizeof(dev.type), "AFILE");
//   snprintf(dev.host, sizeof(dev.host), "log");
//   snprintf(dev.file, sizeof(dev.file), "app.log");
//   dev.log_mask = VEXLOG_SYSTEM_LEVEL_MASK;
//   vex_openlog("app", &dev, 1, nullptr);
//   vex_writelog(VEXLOG_NOTICE, "started with %d workers", n);
//   vex_closelog(0);
//
// The library shares one process-wide switch with zulib's legacy logger (zulib/zu_log_switch.h):
// while vexlog is not open, the numeric write calls here are handed to the legacy logger; while it
// is open, the legacy logger's calls come here. Each thread writes through its own category
// ("MAIN.<pthread id>"), opened on its first write or by vex_openlog_r, and counted as open until
// vex_closelog_r. Failures return -1 (null for pointers) after one diagnostic line on standard
// error (vexlog/diagnostic.h).
//
// Every call may come from any thread, except that open, close and reset must not race with each
// other or with writers of a closing library.

#pragma once

#include <stdarg.h>

#include "vexlog/appender/appender.h"
#include "vexlog/category.h"
#include "vexlog/event.h"
#include "vexlog/vex_device.h"
#include "vexlog/vexlog_level.h"

struct vex_thread_data_t {
    vexspace::Category* category;
    vexspace::Event* event;
};

// Opens the library for the process: one appender per device (a terminal device when dev_num is
// 0), levels from stat when given. 0, or -1 (already open, null devices, a device whose appender
// cannot be made; what was opened is closed again).
// Layouts: on success the library owns every device's layout that is not the default one and
// deletes it when it closes. On failure the caller still owns the layouts left in dev: those the
// library had taken were deleted and their devices' layout reads the default layout again.
int vex_openlog(const char* procname, vex_device_t* dev, int dev_num, vex_logstat_t* stat);
// Closes the library: stops the appenders, waits up to 10 s for other threads' handles, deletes
// everything. wait_ms bounds the wait for network senders (-1: no bound).
int vex_closelog(int wait_ms);
int vex_openlog_r();
int vex_closelog_r();

// One record through the calling thread's category. 0, or -1.
int vex_writelog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vex_writelog(const char* level_name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vex_writelog_args(int level, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
// The same with a record version (>= 0) and type text that the layout prints first.
int vex_writelog_ex(int level, int version, const char* type, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int vex_writelog_ex(const char* level_name, int version, const char* type, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The thread's category after setLogInfo(level), for operator<< and flush(); null on failure.
vexspace::Category* vex_writelog_stream(unsigned int level);

int vex_log_enabled(int level);
int vex_log_enabled(const char* level_name);
// 1 while vexlog is open, 2 while the legacy logger is, else 0.
int vex_logstatus();

vexspace::Category* vex_getcategory();
vexspace::Event* vex_getevent();
vex_thread_data_t* vex_getthreaddata();

// Adds an appender per device to the calling thread's category (with the self-defined level
// selflog added to each). 0 or -1.
int vex_setdevices(vex_device_t* dev, int nums, const char* selflog);
int vex_setappendermask(const char* type);
// Sets the levels of the calling thread's category's LogStat from stat. 0, or -1 for null.
int vex_changelogstat(vex_logstat_t* stat);
// Re-reads the registered configuration files (vexlog/vexlog_conf.h). 0.
int vex_changelogstat();
// Registers the calling thread's category's LogStat for re-reading from "<path>/<file>".
int vex_reglogstat(const char* path, const char* file);
int vex_registappender(const char* name, vexspace::AppenderMaker getAppender, vexspace::AppenderMaker tryAppender);
int vex_getlogid(const char* level_name);
// Drops the library's state without closing its files' writers gracefully. 0.
int vex_resetlog();
// Open the library from a configuration file (vexlog/vexlog_conf.h).
int vex_loadlog(const char* path, const char* file);
int vex_loadlog_ex(const char* path, const char* file, int pid);

namespace vexspace {

int vex_get_log_switcher();
void vex_set_log_switcher(int value);
int vexlog_get_log_level();
void vexlog_set_log_level(int level);

int init_log();
int close_log(int wait_ms);
int reset_log();
int vex_wait_close(int wait_ms);
int vex_close_appender();
int vex_reset_appender();

}  // namespace vexspace
