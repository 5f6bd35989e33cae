// The dumping thread: writes every exposed variable into the dump files every
// zvar_dump_interval seconds, and the multi-dimension variables into a file of their own. It
// starts the first time zvar_dump or mzvar_dump is set to true and re-reads its flags at every
// pass; changing most of them wakes it at once.

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zvar/file_dumper.h"
#include "zvar/gflag.h"
#include "zvar/mvariable.h"
#include "zvar/pthread_guard.h"
#include "zvar/variable.h"

namespace zvar {

// Referenced by the variable core so that every program linking it gets this thread and its
// flags.
int do_link_dump_thread = 0;

namespace {

// The longest wait whose millisecond count still fits a 32-bit signed integer; longer intervals
// are waited as this.
const int64_t kMaxDumpIntervalSeconds = 2147483;

pthread_mutex_t dump_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t dump_cond = PTHREAD_COND_INITIALIZER;
pthread_once_t create_dumping_thread_once = PTHREAD_ONCE_INIT;
std::atomic<bool> created_dumping_thread(false);
pthread_t dumping_thread_id;
// Set at exit: the thread must not outlive the flags and variables it reads, which static
// destructors free.
std::atomic<bool> stop_dumping(false);

bool wakeup_dumping_thread(const char*, const std::string&) {
    pthread_cond_signal(&dump_cond);
    return true;
}

bool wakeup_dumping_thread_int(const char*, int32_t) {
    pthread_cond_signal(&dump_cond);
    return true;
}

bool validate_mzvar_dump_format(const char*, const std::string& format) {
    if (format != "common" && format != "prometheus" && format != "underscore") {
        LOG(ERROR) << "Invalid mzvar_dump_format=" << format;
        return false;
    }
    pthread_cond_signal(&dump_cond);
    return true;
}

bool enable_dumping_thread(const char*, bool enabled);

}  // namespace

DEFINE_bool(zvar_dump, false,
            "Create a background thread dumping all zvar periodically, all zvar_dump_* flags are "
            "not effective when this flag is off");
DEFINE_string(zvar_dump_file, "monitor/zvar.<app>.data", "Dump zvar into this file");
DEFINE_string(zvar_dump_include, "",
              "Dump zvar matching these wildcards, separated by semicolon(;), empty means "
              "including all");
DEFINE_string(zvar_dump_exclude, "",
              "Dump zvar excluded from these wildcards, separated by semicolon(;), empty means no "
              "exclusion");
DEFINE_string(zvar_dump_prefix, "<app>", "Every dumped name starts with this prefix");
DEFINE_string(zvar_dump_tabs,
              "latency=*_latency*; qps=*_qps*; error=*_error*; "
              "system=*process_*,*malloc_*,*kernel_*",
              "Dump zvar into different tabs according to the filters (seperated by semicolon), "
              "format: *(tab_name=wildcards;)");
DEFINE_bool(mzvar_dump, false,
            "Create a background thread dumping(shares the same thread as zvar_dump) all mzvar "
            "periodically, all mzvar_dump_* flags are not effective when this flag is off");
DEFINE_string(mzvar_dump_file, "monitor/mzvar.<app>.data", "Dump mzvar into this file");
DEFINE_string(mzvar_dump_prefix, "<app>", "Every dumped name starts with this prefix");
DEFINE_string(mzvar_dump_format, "common", "Dump mzvar write format");
DEFINE_int32(mzvar_latency_recorder_mask, 0,
             "Hide given internal variable, Only works on LatencyRecorder");

namespace {

const bool s_validators_registered[] = {
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_dump, enable_dumping_thread),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_dump_file, wakeup_dumping_thread),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_dump_include, wakeup_dumping_thread),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_dump_exclude, wakeup_dumping_thread),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_dump_prefix, wakeup_dumping_thread),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_dump_tabs, wakeup_dumping_thread),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_mzvar_dump, enable_dumping_thread),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_mzvar_dump_file, wakeup_dumping_thread),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_mzvar_dump_prefix, wakeup_dumping_thread),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_mzvar_dump_format,
                                            validate_mzvar_dump_format),
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_mzvar_latency_recorder_mask,
                                            wakeup_dumping_thread_int),
};

// The dump interval, readable like any metric.
GFlag s_gflag_zvar_dump_interval("zvar_dump_interval");

void replace_first_app(std::string* text, const std::string& command_name) {
    const size_t pos = text->find("<app>");
    if (pos != std::string::npos) {
        text->replace(pos, 5, command_name);
    }
}

bool read_flag(const char* name, std::string* value) {
    if (!GFLAGS_NAMESPACE::GetCommandLineOption(name, value)) {
        LOG(ERROR) << "Fail to get gflag " << name;
        return false;
    }
    return true;
}

// Flags that other threads may set while this one runs are read through the flag library, which
// serialises reads with writes.
bool read_bool_flag(const char* name) {
    std::string value;
    return GFLAGS_NAMESPACE::GetCommandLineOption(name, &value) && value == "true";
}

int64_t read_int_flag(const char* name) {
    std::string value;
    if (!GFLAGS_NAMESPACE::GetCommandLineOption(name, &value)) {
        return 0;
    }
    return strtoll(value.c_str(), nullptr, 10);
}

void unlock_dump_mutex(void*) { pthread_mutex_unlock(&dump_mutex); }

void* dumping_thread(void*) {
    const std::string command_name = read_command_name();
    std::string last_filename;
    std::string mvar_last_filename;
    while (!stop_dumping.load(std::memory_order_acquire)) {
        DumpOptions options;
        std::string filename;
        std::string prefix;
        std::string tabs;
        if (!read_flag("zvar_dump_file", &filename) ||
            !read_flag("zvar_dump_include", &options.white_wildcards) ||
            !read_flag("zvar_dump_exclude", &options.black_wildcards)) {
            return nullptr;
        }
        options.latency_recorder_mask = static_cast<uint32_t>(read_int_flag("mzvar_latency_recorder_mask"));
        if (!read_flag("zvar_dump_prefix", &prefix)) {
            return nullptr;
        }
        if (!GFLAGS_NAMESPACE::GetCommandLineOption("zvar_dump_tabs", &tabs)) {
            LOG(ERROR) << "Fail to get gflags zvar_dump_tabs";
            return nullptr;
        }

        if (read_bool_flag("zvar_dump") && !filename.empty()) {
            replace_first_app(&filename, command_name);
            if (last_filename != filename) {
                last_filename = filename;
                LOG(INFO) << "Write all zvar to " << filename << " every "
                          << read_int_flag("zvar_dump_interval") << " seconds.";
            }
            replace_first_app(&prefix, command_name);
            std::unique_ptr<FileDumperGroup> dumper(new FileDumperGroup(tabs, filename, prefix));
            if (Variable::dump_exposed(dumper.get(), &options) < 0) {
                LOG(ERROR) << "Fail to dump vars into " << filename;
            }
        }

        std::string mvar_filename;
        std::string mvar_prefix;
        std::string mvar_format;
        if (!read_flag("mzvar_dump_file", &mvar_filename) ||
            !read_flag("mzvar_dump_prefix", &mvar_prefix) ||
            !read_flag("mzvar_dump_format", &mvar_format)) {
            return nullptr;
        }
        if (read_bool_flag("mzvar_dump") && !mvar_filename.empty()) {
            replace_first_app(&mvar_filename, command_name);
            if (mvar_last_filename != mvar_filename) {
                mvar_last_filename = mvar_filename;
                LOG(INFO) << "Write all mzvar to " << mvar_filename << " every "
                          << read_int_flag("zvar_dump_interval") << " seconds.";
            }
            replace_first_app(&mvar_prefix, command_name);
            std::unique_ptr<FileDumper> dumper;
            if (mvar_format == "common") {
                dumper.reset(new CommonFileDumper(mvar_filename, mvar_prefix));
            } else if (mvar_format == "prometheus") {
                dumper.reset(new PrometheusFileDumper(mvar_filename, mvar_prefix));
            } else {
                dumper.reset(new UnderscoreFileDumper(mvar_filename, mvar_prefix));
            }
            if (static_cast<int32_t>(MVariable::dump_exposed(dumper.get(), &options)) < 0) {
                LOG(ERROR) << "Fail to dump mvars into " << mvar_filename;
            }
        }

        const int64_t interval =
            std::min<int64_t>(read_int_flag("zvar_dump_interval"), kMaxDumpIntervalSeconds);
        int64_t cond_sleep_ms = interval * 1000 - 50;
        if (cond_sleep_ms < 0) {
            LOG(ERROR) << "Bad cond_sleep_ms=" << cond_sleep_ms;
            cond_sleep_ms = 10000;
        }
        const timespec deadline = base::milliseconds_from_now(cond_sleep_ms);
        pthread_mutex_lock(&dump_mutex);
        pthread_cleanup_push(unlock_dump_mutex, nullptr);
        if (!stop_dumping.load(std::memory_order_acquire)) {
            pthread_cond_timedwait(&dump_cond, &dump_mutex, &deadline);
        }
        pthread_cleanup_pop(1);
        if (stop_dumping.load(std::memory_order_acquire)) {
            break;
        }
        usleep(50000);
    }
    return nullptr;
}

// Runs at exit, before the static destructors of everything the thread reads. A thread already
// stopped by stop_and_join_global_pthreads() is no longer enrolled and is left alone.
void stop_dumping_thread_at_exit() {
    pthread_mutex_lock(&dump_mutex);
    stop_dumping.store(true, std::memory_order_release);
    pthread_cond_signal(&dump_cond);
    pthread_mutex_unlock(&dump_mutex);
    if (PThreadGuard::instance()->release_pthread(dumping_thread_id)) {
        pthread_join(dumping_thread_id, nullptr);
    }
}

void launch_dumping_thread() {
    pthread_t thread_id;
    const int rc = pthread_create(&thread_id, nullptr, dumping_thread, nullptr);
    if (rc != 0) {
        LOG(FATAL) << "Fail to launch dumping thread: " << berror(rc);
        return;
    }
    dumping_thread_id = thread_id;
    PThreadGuard::instance()->add_pthread(thread_id);
    atexit(stop_dumping_thread_at_exit);
    created_dumping_thread.store(true, std::memory_order_release);
}

// Setting zvar_dump or mzvar_dump to true starts the thread once; false is always accepted and
// only makes the thread skip that dump.
bool enable_dumping_thread(const char*, bool enabled) {
    if (enabled) {
        pthread_once(&create_dumping_thread_once, launch_dumping_thread);
        return created_dumping_thread.load(std::memory_order_acquire);
    }
    return true;
}

}  // namespace
}  // namespace zvar
