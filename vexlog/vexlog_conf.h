// Opening the vexlog library from a configuration file of "name : value" lines (read with zulib's
// configuration reader), and re-reading registered files to change levels while running.
//
// Global keys: VEXLOG_PROCNAME, VEXLOG_LEVEL, VEXLOG_SELFDEFINE, VEXLOG_TIME_FORMAT,
// VEXLOG_LOGLENGTH, VEXLOG_LOCALTIME, VEXLOG_DEVICE_NUM and VEXLOG_DEVICE<i> (the name N of device
// i). Device keys are "<N>_<word>": TYPE, PATH, NAME, RESERVED1..4, OPEN, SPLITE_TYPE, SIZE,
// COMPRESS, DATA_CUTTIME, DATA_CRONOCUT, SYSLEVEL, SELFLEVEL, AUTH, LAYOUT, LAYOUT_NDC. Every item
// named "<N>_..." (or starting with VEXLOG_DFS) is also copied into the device's own configuration
// items, where its appender finds settings such as the quota.

#pragma once

#include "vexlog/vex_device.h"

namespace vexspace {

class LogStat;

// Fills stat from "<path>/<file>". 0, or -1.
typedef int (*LogStatLoader)(vex_logstat_t* stat, const char* path, const char* file);

// Registers ls for re-reading from "<path>/<file>" with loader (or the default loader, which also
// switches the devices' outputs by their OPEN items). -1 when 1024 entries are held; 0.
int reg_logstat(LogStat* ls, LogStatLoader loader, const char* path, const char* file);
int reg_logstat(LogStat* ls, const char* path, const char* file);

// Re-reads every registered file and sets its LogStat's levels; an entry whose loader fails keeps
// its levels. 0.
int reg_deal();

}  // namespace vexspace
