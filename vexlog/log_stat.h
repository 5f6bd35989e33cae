// The accepted levels of one or more categories, and the process-wide default.

#pragma once

#include <stdint.h>

#include <atomic>

namespace vexspace {

// Made by createLogStat and owned by the name registry from then on. Writers read the mask without
// a lock while setLevel may change it; a writer sees the old or the new mask.
class LogStat {
public:
    LogStat();

    // Makes one and registers it in the name registry under a fresh name. Null when the registry
    // is not created or memory is short.
    static LogStat* createLogStat();

    // _level := sysmask plus the self-defined levels named in userlevel (split at blanks and commas,
    // registered when new); a null userlevel or one without names accepts every self-defined level.
    // 0.
    int setLevel(uint64_t sysmask, const char* userlevel);

    bool accepts(unsigned int level) const {
        return (_level.load(std::memory_order_relaxed) >> (level % 64)) & 1;
    }
    uint64_t level() const { return _level.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> _level;
    int _tty;
    char _conf_file[1024];
};

// The default LogStat; null until the library creates one.
LogStat* vexlog_get_def_logstat();
void vexlog_set_def_logstat(LogStat* logstat);

}  // namespace vexspace
