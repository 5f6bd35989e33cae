// gperftools' CPU profiler, reached without linking it: a program that wants CPU profiles links
// libprofiler, and the profiling pages find its entry points at start-up. Any thread.

#pragma once

namespace zelno {
namespace rpc {

// Whether the CPU profiler is in the program; set once at start-up, read without locks.
extern bool cpu_profiler_enabled;

// ProfilerStart: true when this call started the only CPU profiler of the process, writing to
// `path`; false without a profiler or when one already runs.
bool StartCpuProfiler(const char* path);
// ProfilerStop: ends the run and completes its file; nothing without a profiler.
void StopCpuProfiler();

}  // namespace rpc
}  // namespace zelno
