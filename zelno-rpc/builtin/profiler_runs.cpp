#include "zelno-rpc/builtin/profiler_runs.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include <gflags/gflags.h>

#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/builtin/cpu_profiler.h"
#include "zelno-rpc/builtin/profile_display.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/private_dir.h"
#include "zthread/contention_profiler.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

namespace {

bool MakeDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ||
           CreatePrivateDirectories(path.substr(0, slash)) == 0;
}

void SleepFor(int seconds) {
    if (seconds > 0 && zthread_usleep(static_cast<uint64_t>(seconds) * 1000000UL) != 0) {
        PLOG(WARNING) << "Profiling has been interrupted";
    }
}

// Moves a finished file from where a profiler wrote it; a copy when rename cannot.
bool MoveFile(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    FILE* in = fopen(from.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    std::string content;
    char buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
        content.append(buf, n);
    }
    fclose(in);
    base::IOBuf copy;
    copy.append(content);
    const bool ok = WriteSmallFile(to.c_str(), copy);
    unlink(from.c_str());
    return ok;
}

}  // namespace

ProfilerRunResult RunCpuProfiler(const std::string& path, int seconds) {
    if (!MakeDirectoryOf(path)) {
        return PROFILER_RUN_NO_DIRECTORY;
    }
    if (!StartCpuProfiler(path.c_str())) {
        return PROFILER_RUN_BUSY;
    }
    SleepFor(seconds);
    StopCpuProfiler();
    return PROFILER_RUN_OK;
}

ProfilerRunResult RunContentionProfiler(const std::string& path, int seconds) {
    if (!MakeDirectoryOf(path)) {
        return PROFILER_RUN_NO_DIRECTORY;
    }
    // The contention profiler writes only plain names inside its own directory.
    static std::atomic<unsigned> s_sequence(0);
    char name[64];
    snprintf(name, sizeof(name), "run.%d.%u.contention", static_cast<int>(getpid()),
             s_sequence.fetch_add(1));
    if (!::zthread::ContentionProfilerStart(name)) {
        return PROFILER_RUN_BUSY;
    }
    SleepFor(seconds);
    ::zthread::ContentionProfilerStop();
    const std::string written = FLAGS_contention_profile_dir + "/" + name;
    if (!MoveFile(written, path)) {
        LOG(ERROR) << "Fail to move " << written << " to " << path;
        return PROFILER_RUN_NOT_WRITTEN;
    }
    return PROFILER_RUN_OK;
}

std::string DescribeRequester(Controller* cntl) {
    std::string text = base::endpoint2str(cntl->remote_side()).c_str();
    if (cntl->auth_context() != nullptr) {
        text += "(auth=" + cntl->auth_context()->user() + ")";
    } else {
        text += "(no auth)";
    }
    return text;
}

}  // namespace rpc
}  // namespace zelno
