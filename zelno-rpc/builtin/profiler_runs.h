// One timed run of a profiler, shared by the hotspots pages and the pprof endpoints: the CPU
// profiler of gperftools or the zthread contention profiler, writing a profile file at a path of
// the caller's choosing. The process has one profiler of each kind; a second start fails.

#pragma once

#include <string>

namespace zelno {
namespace rpc {

class Controller;

enum ProfilerRunResult {
    PROFILER_RUN_OK = 0,
    PROFILER_RUN_BUSY = 1,      // another run of that profiler is in progress
    PROFILER_RUN_NO_DIRECTORY = 2,  // the profile's directory could not be made (errno set)
    PROFILER_RUN_NOT_WRITTEN = 3,   // the profiler ran but its file could not be put at `path`
};

// Profiles CPU time into `path` for `seconds`, parking only the calling zthread. The directory
// of `path` is created private.
ProfilerRunResult RunCpuProfiler(const std::string& path, int seconds);
// The same for lock contention.
ProfilerRunResult RunContentionProfiler(const std::string& path, int seconds);

// "ip:port(auth=user)" or "ip:port(no auth)": who asked, for the log line of a run.
std::string DescribeRequester(Controller* cntl);

}  // namespace rpc
}  // namespace zelno
