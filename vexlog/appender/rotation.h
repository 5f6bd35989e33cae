// Helpers of log rotation shared by the file appenders and the quota checker.

#pragma once

#include <time.h>

struct vex_device_t;

namespace vexspace {

// The default suffix format of rotated file names.
extern const char kDefaultBackupSuffixFormat[];

// The local time zone's offset from UTC in seconds (positive east of UTC), computed once.
long xtimezoneoffset();

// The current time shifted to local time (seconds since the epoch plus xtimezoneoffset()), by
// which the appenders decide when a cut period has passed and name rotated files: the system
// clock unless a clock was installed. Any thread.
time_t xlocalnow();

// Installs the clock behind xlocalnow (seconds since the epoch, not shifted); null restores the
// system clock. Tests use it to cross a cut period without waiting; the appenders read it on
// their next write.
typedef time_t (*RotationClock)();
void set_rotation_clock(RotationClock clock);

// now (0: the current time shifted to local time), rounded down to a multiple of cuttime minutes
// when the device aligns its cuts (cronocut); a device without a positive cuttime is not rounded.
time_t xroundtime(const vex_device_t* dev, time_t now);

// Renames file to "<file>.<suffix>", the suffix being fmt (null or empty: "%Y%m%d%H%M%S") expanded
// by strftime for bck_t (<= 0: now), a time already shifted to local time; ".1", ".2", ... are
// added while that name exists. Only the suffix format passes through strftime, never the path.
// When the rename fails and recur is set, the default format is tried once more. The rotated name
// is left in dest (siz bytes). 0 renamed, -1 the file keeps its name.
int save_backup(const char* file, char* dest, int siz, const char* fmt, time_t bck_t, int recur);

}  // namespace vexspace
