#include "zelno-rpc/details/malloc_extension.h"

#include <stdlib.h>
#include <unistd.h>

#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "zelno-rpc/details/tcmalloc_extension.h"

// jemalloc's interface, referenced weakly: present only when a jemalloc library is in the process.
extern "C" {
void* rallocx(void*, size_t, int) __attribute__((weak));
void* mallocx(size_t, int) __attribute__((weak));
size_t xallocx(void*, size_t, size_t, int) __attribute__((weak));
size_t sallocx(const void*, int) __attribute__((weak));
void dallocx(void*, int) __attribute__((weak));
void sdallocx(void*, size_t, int) __attribute__((weak));
int mallctl(const char*, void*, size_t*, void*, size_t) __attribute__((weak));
int mallctlnametomib(const char*, size_t*, size_t*) __attribute__((weak));
int mallctlbymib(const size_t*, size_t, void*, size_t*, void*, size_t) __attribute__((weak));
void malloc_stats_print(void (*)(void*, const char*), void*, const char*) __attribute__((weak));
}

namespace zelno {
namespace rpc {

namespace {

bool ReadSampleParameter() {
    const char* value = getenv("TCMALLOC_SAMPLE_PARAMETER");
    int64_t number = 0;
    return value != nullptr && base::StringToInt64(value, &number) && number > 0;
}

bool ReadJemallocProfilingSettings() {
    if (!IsJEMallocHeapProfilerEnabled()) {
        return false;
    }
    for (const char* name : {"config.prof", "opt.prof", "opt.prof_active"}) {
        bool value = false;
        size_t size = sizeof(value);
        if (mallctl(name, &value, &size, nullptr, 0) != 0 || !value) {
            return false;
        }
    }
    return true;
}

void DumpJemallocHeapTo(const char* path) {
    if (mallctl != nullptr) {
        mallctl("prof.dump", nullptr, nullptr, &path, sizeof(path));
    }
}

}  // namespace

bool IsTCMallocHeapProfilerEnabled() { return GetTcmallocExtension() != nullptr; }

bool has_TCMALLOC_SAMPLE_PARAMETER() {
    static const bool has_parameter = ReadSampleParameter();
    return has_parameter;
}

bool IsJEMallocHeapProfilerEnabled() {
    return rallocx != nullptr && mallocx != nullptr && xallocx != nullptr &&
           sallocx != nullptr && dallocx != nullptr && sdallocx != nullptr &&
           mallctl != nullptr && mallctlnametomib != nullptr && mallctlbymib != nullptr &&
           malloc_stats_print != nullptr;
}

bool has_JEMalloc_MALLOC_CONF_with_perf_enabled() {
    static const bool enabled = ReadJemallocProfilingSettings();
    return enabled;
}

ProfilingMallocType GetProfilingMallocType() {
    if (IsTCMallocHeapProfilerEnabled() && has_TCMALLOC_SAMPLE_PARAMETER()) {
        return TCMALLOC;
    }
    if (mallctl != nullptr && has_JEMalloc_MALLOC_CONF_with_perf_enabled()) {
        return JEMALLOC;
    }
    return NOT_ENABLED;
}

const char* GetProfilingMallocHintMessage() {
    if (GetProfilingMallocType() != NOT_ENABLED) {
        return "";
    }
    if (IsTCMallocHeapProfilerEnabled()) {
        return " (no TCMALLOC_SAMPLE_PARAMETER in env)";
    }
    if (IsJEMallocHeapProfilerEnabled()) {
        return " (jemalloc MALLOC_CONF perf not enabled)";
    }
    return "";
}

bool DumpJEMallocHeapSample(const char* path) {
    const base::FilePath directory = base::FilePath(path).DirName();
    base::File::Error error = base::File::FILE_OK;
    if (!base::CreateDirectoryAndGetError(directory, &error)) {
        LOG(ERROR) << "Fail to create directory=`" << directory.value() << "', " << error;
        return false;
    }
    DumpJemallocHeapTo(path);
    return true;
}

bool GetJEMallocHeapSample(std::string* content) {
    char path[] = "/tmp/jeheap-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    close(fd);
    DumpJemallocHeapTo(path);
    content->clear();
    base::ReadFileToString(base::FilePath(path), content);
    unlink(path);
    return true;
}

}  // namespace rpc
}  // namespace zelno
