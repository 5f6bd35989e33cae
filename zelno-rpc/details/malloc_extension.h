// Which heap profiler the process can offer on the built-in profiling pages, and heap profiles of
// jemalloc.
//
// tcmalloc's profiler needs its sampling switched on through the environment variable
// TCMALLOC_SAMPLE_PARAMETER; jemalloc's needs a jemalloc library in the process (for example
// preloaded) with profiling enabled. The environment and jemalloc's settings are read once per
// process; every function may be called from any thread.

#pragma once

#include <string>

namespace zelno {
namespace rpc {

enum ProfilingMallocType {
    NOT_ENABLED = 0,
    TCMALLOC = 1,
    JEMALLOC = 2,
};

// tcmalloc's allocator extension is available.
bool IsTCMallocHeapProfilerEnabled();
// TCMALLOC_SAMPLE_PARAMETER, read at the first call, is a decimal integer above 0.
bool has_TCMALLOC_SAMPLE_PARAMETER();
// Every jemalloc function the profiling pages need is present.
bool IsJEMallocHeapProfilerEnabled();
// jemalloc is present and reports config.prof, opt.prof and opt.prof_active all true; read once.
bool has_JEMalloc_MALLOC_CONF_with_perf_enabled();

// TCMALLOC when tcmalloc can sample, else JEMALLOC when jemalloc profiles, else NOT_ENABLED.
ProfilingMallocType GetProfilingMallocType();
// Empty when a heap profiler is usable; else " (no TCMALLOC_SAMPLE_PARAMETER in env)" when
// tcmalloc is there, " (jemalloc MALLOC_CONF perf not enabled)" when jemalloc is, else empty.
// The pages append it to a profiler's name, hence the leading blank. Never null.
const char* GetProfilingMallocHintMessage();

// Creates the directory of `path` with its missing parents and asks jemalloc to write its heap
// profile to `path`. False (with an ERROR line) only when the directory cannot be made; the
// dump's own result is not checked, and without jemalloc nothing is written.
bool DumpJEMallocHeapSample(const char* path);
// jemalloc's heap profile through a temporary file "/tmp/jeheap-XXXXXX", which is removed again.
// Replaces *content; false when the temporary file cannot be made. Without jemalloc the content
// is empty.
bool GetJEMallocHeapSample(std::string* content);

}  // namespace rpc
}  // namespace zelno
