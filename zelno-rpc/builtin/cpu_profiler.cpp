#include "zelno-rpc/builtin/cpu_profiler.h"

#include <dlfcn.h>

namespace zelno {
namespace rpc {

namespace {

typedef int (*ProfilerStartFunction)(const char*);
typedef void (*ProfilerStopFunction)();

struct CpuProfilerEntries {
    ProfilerStartFunction start;
    ProfilerStopFunction stop;
};

CpuProfilerEntries LookUpCpuProfiler() {
    CpuProfilerEntries entries;
    entries.start = reinterpret_cast<ProfilerStartFunction>(dlsym(RTLD_DEFAULT, "ProfilerStart"));
    entries.stop = reinterpret_cast<ProfilerStopFunction>(dlsym(RTLD_DEFAULT, "ProfilerStop"));
    if (entries.start == nullptr || entries.stop == nullptr) {
        entries.start = nullptr;
        entries.stop = nullptr;
    }
    return entries;
}

const CpuProfilerEntries s_cpu_profiler = LookUpCpuProfiler();

}  // namespace

bool cpu_profiler_enabled = s_cpu_profiler.start != nullptr;

bool StartCpuProfiler(const char* path) {
    return s_cpu_profiler.start != nullptr && s_cpu_profiler.start(path) != 0;
}

void StopCpuProfiler() {
    if (s_cpu_profiler.stop != nullptr) {
        s_cpu_profiler.stop();
    }
}

}  // namespace rpc
}  // namespace zelno
