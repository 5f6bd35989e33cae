#include "vexlog/log_stat.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include "base/strings/string_printf.h"
#include "vexlog/name_mg.h"
#include "vexlog/vexlog_level.h"

namespace vexspace {
namespace {

std::atomic<LogStat*> g_default_logstat{nullptr};

void AddSelfLevel(const char* name, void* arg) {
    int id = createSelfLog(name);
    if (id >= VEXLOG_SELF_LEVEL_BASE) *static_cast<uint64_t*>(arg) |= 1ULL << id;
}

}  // namespace

LogStat::LogStat() : _level(VEXLOG_SYSTEM_LEVEL_MASK), _tty(0), _conf_file() {}

LogStat* LogStat::createLogStat() {
    NameMg* registry = vexlog_get_nameMg();
    if (registry == nullptr) return nullptr;
    LogStat* logstat = new LogStat();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        std::string name = base::StringPrintf("%ld%ld%d", static_cast<long>(now.tv_sec),
                                              static_cast<long>(now.tv_usec), rand());
        int rc = registry->set(name.c_str(), logstat);
        if (rc == 0) return logstat;
        if (rc != 1) break;
    }
    delete logstat;
    return nullptr;
}

int LogStat::setLevel(uint64_t sysmask, const char* userlevel) {
    uint64_t self_bits = 0;
    if (vexlog_split_level_names(userlevel, AddSelfLevel, &self_bits) == 0) {
        self_bits = ~0ULL << VEXLOG_SELF_LEVEL_BASE;
    }
    _level.store(sysmask | self_bits, std::memory_order_relaxed);
    return 0;
}

LogStat* vexlog_get_def_logstat() { return g_default_logstat.load(std::memory_order_acquire); }
void vexlog_set_def_logstat(LogStat* logstat) { g_default_logstat.store(logstat, std::memory_order_release); }

}  // namespace vexspace
