// The variables every process that uses the metric library carries: identity, user, faults,
// priority, threads, descriptors, memory, load, I/O, uptime, CPU usage, context switches, command
// line, kernel and compiler versions and the working directory. All are passive; each /proc source
// is read at most once per 100 ms whatever the number of readers.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errno.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/last_changed_revision.h"
#include "base/logging.h"
#include "base/memory/leaky_singleton.h"
#include "zvar/passive_status.h"
#include "zvar/secret_flag.h"
#include "zvar/time_percent.h"
#include "zvar/window.h"

#ifndef TOVRA_ZVAR_REVISION
#define TOVRA_ZVAR_REVISION "0000000000000000000000000000000000000000"
#endif

namespace zvar {

// Referenced by the variable core so that this file is linked into every program using it.
int do_link_default_variables = 0;

namespace {

// ---- Sources ----

struct ProcStat {
    int pid;
    char state;
    int ppid;
    int pgrp;
    int session;
    int tty_nr;
    int tpgid;
    uint32_t flags;
    uint64_t minflt;
    uint64_t cminflt;
    uint64_t majflt;
    uint64_t cmajflt;
    uint64_t utime;
    uint64_t stime;
    uint64_t cutime;
    uint64_t cstime;
    int64_t priority;
    int64_t nice;
    int64_t num_threads;
};

struct ProcMemory {
    int64_t size;
    int64_t resident;
    int64_t share;
    int64_t trs;
    int64_t lrs;
    int64_t drs;
    int64_t dt;
};

struct ProcIO {
    size_t rchar;
    size_t wchar;
    size_t syscr;
    size_t syscw;
    size_t read_bytes;
    size_t write_bytes;
    size_t cancelled_write_bytes;
};

struct LoadAverage {
    double loadavg_1m;
    double loadavg_5m;
    double loadavg_15m;
};

class ScopedFile {
public:
    explicit ScopedFile(const char* path) : _fp(fopen(path, "r")) {}
    ~ScopedFile() {
        if (_fp != nullptr) {
            fclose(_fp);
        }
    }
    FILE* get() const { return _fp; }

private:
    FILE* _fp;
};

bool read_proc_status(ProcStat* s) {
    ScopedFile fp("/proc/self/stat");
    if (fp.get() == nullptr) {
        PLOG(WARNING) << "Fail to open /proc/self/stat";
        return false;
    }
    errno = 0;
    if (fscanf(fp.get(),
               "%d %*s %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld",
               &s->pid, &s->state, &s->ppid, &s->pgrp, &s->session, &s->tty_nr, &s->tpgid,
               &s->flags, &s->minflt, &s->cminflt, &s->majflt, &s->cmajflt, &s->utime, &s->stime,
               &s->cutime, &s->cstime, &s->priority, &s->nice, &s->num_threads) != 19) {
        PLOG(WARNING) << "Fail to fscanf";
        return false;
    }
    return true;
}

bool read_proc_memory(ProcMemory* m) {
    ScopedFile fp("/proc/self/statm");
    if (fp.get() == nullptr) {
        PLOG(WARNING) << "Fail to open /proc/self/statm";
        return false;
    }
    errno = 0;
    if (fscanf(fp.get(), "%ld %ld %ld %ld %ld %ld %ld", &m->size, &m->resident, &m->share,
               &m->trs, &m->lrs, &m->drs, &m->dt) != 7) {
        PLOG(WARNING) << "Fail to fscanf /proc/self/statm";
        return false;
    }
    return true;
}

bool read_proc_io(ProcIO* s) {
    ScopedFile fp("/proc/self/io");
    if (fp.get() == nullptr) {
        PLOG(WARNING) << "Fail to open /proc/self/io";
        return false;
    }
    errno = 0;
    if (fscanf(fp.get(), "%*s %lu %*s %lu %*s %lu %*s %lu %*s %lu %*s %lu %*s %lu", &s->rchar,
               &s->wchar, &s->syscr, &s->syscw, &s->read_bytes, &s->write_bytes,
               &s->cancelled_write_bytes) != 7) {
        PLOG(WARNING) << "Fail to fscanf";
        return false;
    }
    return true;
}

bool read_load_average(LoadAverage* m) {
    ScopedFile fp("/proc/loadavg");
    if (fp.get() == nullptr) {
        PLOG(WARNING) << "Fail to open /proc/loadavg";
        return false;
    }
    errno = 0;
    if (fscanf(fp.get(), "%lf %lf %lf", &m->loadavg_1m, &m->loadavg_5m, &m->loadavg_15m) != 3) {
        PLOG(WARNING) << "Fail to fscanf";
        return false;
    }
    return true;
}

bool read_rusage(rusage* stat) {
    if (getrusage(RUSAGE_SELF, stat) != 0) {
        PLOG(WARNING) << "Fail to getrusage";
        return false;
    }
    return true;
}

// Entries of /proc/self/fd, not counting ".", ".." and the descriptor of the directory itself;
// stops at limit.
int get_fd_count(int limit) {
    const int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        PLOG(WARNING) << "Fail to open /proc/self/fd";
        return -1;
    }
    union {
        char bytes[512];
        uint64_t align;
    } buffer;
    int count = 0;
    while (count < limit + 3) {
        const long n = syscall(SYS_getdents64, fd, buffer.bytes, sizeof(buffer.bytes));
        if (n <= 0) {
            break;
        }
        for (long offset = 0; offset < n;) {
            // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
            unsigned short reclen;
            memcpy(&reclen, buffer.bytes + offset + 16, sizeof(reclen));
            offset += reclen;
            ++count;
        }
    }
    if (close(fd) != 0 && errno != EINTR) {
        PLOG(ERROR) << "Failed to close directory handle";
    }
    if (count >= limit + 3) {
        return limit;
    }
    return count - 3;
}

// The last good value of one source, refreshed at most once per 100 ms. Readers never wait for
// the source: the one that finds it stale reads it outside the lock.
template <typename T>
class CachedReader {
public:
    CachedReader() : _mtime_us(0), _cached() { CHECK_EQ(0, pthread_mutex_init(&_mutex, nullptr)); }

    template <typename Reader>
    T get_value(const Reader& reader) {
        const int64_t now = base::gettimeofday_us();
        if (now <= _mtime_us.load(std::memory_order_relaxed) + 100000L) {
            return copy();
        }
        pthread_mutex_lock(&_mutex);
        if (now <= _mtime_us.load(std::memory_order_relaxed) + 100000L) {
            T value = _cached;
            pthread_mutex_unlock(&_mutex);
            return value;
        }
        _mtime_us.store(now, std::memory_order_relaxed);
        pthread_mutex_unlock(&_mutex);
        T fresh;
        memset(static_cast<void*>(&fresh), 0, sizeof(fresh));
        if (reader(&fresh)) {
            pthread_mutex_lock(&_mutex);
            _cached = fresh;
            pthread_mutex_unlock(&_mutex);
        }
        return copy();
    }

    T copy() {
        pthread_mutex_lock(&_mutex);
        T value = _cached;
        pthread_mutex_unlock(&_mutex);
        return value;
    }

private:
    std::atomic<int64_t> _mtime_us;
    pthread_mutex_t _mutex;
    T _cached;
};

template <typename T>
CachedReader<T>* cache() {
    return base::get_leaky_singleton<CachedReader<T>>();
}

ProcStat proc_stat() { return cache<ProcStat>()->get_value(read_proc_status); }
ProcMemory proc_memory() { return cache<ProcMemory>()->get_value(read_proc_memory); }
ProcIO proc_io() { return cache<ProcIO>()->get_value(read_proc_io); }
LoadAverage load_average() { return cache<LoadAverage>()->get_value(read_load_average); }
rusage proc_rusage() { return cache<rusage>()->get_value(read_rusage); }

int64_t page_size() {
    static const int64_t size = getpagesize();
    return size;
}

// ---- Descriptor count ----

const int kFdScanLimit = 10000;
std::atomic<bool> s_ever_reached_fd_scan_limit(false);
PassiveStatus<int>* s_fd_count = nullptr;

void* expose_fd_num_too_many(void*) {
    s_fd_count->hide();
    s_fd_count->expose("process_fd_num_too_many");
    return nullptr;
}

bool read_fd_count(int* count) {
    const int n = get_fd_count(kFdScanLimit);
    if (n < 0) {
        return false;
    }
    if (n == kFdScanLimit && !s_ever_reached_fd_scan_limit.exchange(true)) {
        // Renamed from another thread: this read may run under the registry lock of the very
        // variable being renamed.
        pthread_t thread_id;
        const int rc = pthread_create(&thread_id, nullptr, expose_fd_num_too_many, nullptr);
        if (rc != 0) {
            LOG(FATAL) << "Fail to create expose_fd_num_too_many_thread, " << berror(rc);
        } else {
            CHECK_EQ(0, pthread_detach(thread_id));
        }
    }
    *count = n;
    return true;
}

int print_fd_count(void*) {
    if (s_ever_reached_fd_scan_limit.load(std::memory_order_relaxed)) {
        return cache<int>()->copy();
    }
    return cache<int>()->get_value(read_fd_count);
}

// ---- Getters ----

int64_t timeval_to_us(const timeval& tv) { return tv.tv_sec * 1000000L + tv.tv_usec; }

int get_pid(void*) { return proc_stat().pid; }
int get_ppid(void*) { return proc_stat().ppid; }
int get_pgrp(void*) { return proc_stat().pgrp; }
unsigned long get_minflt(void*) { return proc_stat().minflt; }
unsigned long get_majflt(void*) { return proc_stat().majflt; }
long get_priority(void*) { return proc_stat().priority; }
long get_nice(void*) { return proc_stat().nice; }
long get_num_threads(void*) { return proc_stat().num_threads; }

long get_memory_size(void*) { return proc_memory().size * page_size(); }
long get_memory_resident(void*) { return proc_memory().resident * page_size(); }
long get_memory_share(void*) { return proc_memory().share * page_size(); }
long get_memory_trs(void*) { return proc_memory().trs * page_size(); }
long get_memory_drs(void*) { return proc_memory().drs * page_size(); }

double get_loadavg_1m(void*) { return load_average().loadavg_1m; }
double get_loadavg_5m(void*) { return load_average().loadavg_5m; }
double get_loadavg_15m(void*) { return load_average().loadavg_15m; }

unsigned long get_rchar(void*) { return proc_io().rchar; }
unsigned long get_wchar(void*) { return proc_io().wchar; }
unsigned long get_syscr(void*) { return proc_io().syscr; }
unsigned long get_syscw(void*) { return proc_io().syscw; }
unsigned long get_read_bytes(void*) { return proc_io().read_bytes; }
unsigned long get_write_bytes(void*) { return proc_io().write_bytes; }

long get_inblock(void*) { return proc_rusage().ru_inblock; }
long get_oublock(void*) { return proc_rusage().ru_oublock; }
long get_nvcsw(void*) { return proc_rusage().ru_nvcsw; }
long get_nivcsw(void*) { return proc_rusage().ru_nivcsw; }

int64_t s_start_time_us = 0;

timeval get_uptime(void*) {
    return base::microseconds_to_timeval(base::gettimeofday_us() - s_start_time_us);
}

int get_core_count(void*) { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

TimePercent cpu_time(int64_t time_us) {
    TimePercent tp;
    tp.time_us = time_us;
    tp.real_time_us = base::gettimeofday_us() - s_start_time_us;
    return tp;
}
TimePercent get_cputime_percent(void*) {
    const rusage usage = proc_rusage();
    return cpu_time(timeval_to_us(usage.ru_utime) + timeval_to_us(usage.ru_stime));
}
TimePercent get_stime_percent(void*) { return cpu_time(timeval_to_us(proc_rusage().ru_stime)); }
TimePercent get_utime_percent(void*) { return cpu_time(timeval_to_us(proc_rusage().ru_utime)); }

// ---- Text variables ----

void print_zvar_revision(std::ostream& os, void*) { os << TOVRA_ZVAR_REVISION; }

void print_base_revision(std::ostream& os, void*) {
    const char* revision = base::last_changed_revision();
    if (revision != nullptr) {
        os << revision;
    }
}

void print_username(std::ostream& os, void*) {
    const char* user = getenv("USER");
    if (user != nullptr) {
        os << user;
        return;
    }
    char buffer[32];
    if (getlogin_r(buffer, sizeof(buffer)) == 0) {
        buffer[sizeof(buffer) - 1] = '\0';
        os << buffer;
        return;
    }
    os << "unknown (" << berror() << ')';
}

// The file's content up to its first newline, NUL bytes turned into blanks, trailing white
// space stripped; empty when the file cannot be opened.
std::string read_first_line(const char* path) {
    std::string line;
    ScopedFile fp(path);
    if (fp.get() == nullptr) {
        return line;
    }
    int c;
    while ((c = fgetc(fp.get())) != EOF && c != '\n') {
        line.push_back(c == '\0' ? ' ' : static_cast<char>(c));
    }
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    return line;
}

// The command line, read once, with the values of secret flags masked.
struct ReadProcSelfCmdline {
    ReadProcSelfCmdline() {
        std::vector<std::string> arguments;
        ScopedFile fp("/proc/self/cmdline");
        if (fp.get() != nullptr) {
            std::string current;
            bool has_content = false;
            int c;
            while ((c = fgetc(fp.get())) != EOF) {
                has_content = true;
                if (c == '\0') {
                    arguments.push_back(current);
                    current.clear();
                } else {
                    current.push_back(static_cast<char>(c));
                }
            }
            if (has_content && !current.empty()) {
                arguments.push_back(current);
            }
        }
        content = join_arguments_masking_secrets(arguments);
        while (!content.empty() && isspace(static_cast<unsigned char>(content.back()))) {
            content.pop_back();
        }
    }
    std::string content;
};

struct ReadProcVersion {
    ReadProcVersion() : content(read_first_line("/proc/version")) {}
    std::string content;
};

void print_cmdline(std::ostream& os, void*) {
    os << base::get_leaky_singleton<ReadProcSelfCmdline>()->content;
}

void print_kernel_version(std::ostream& os, void*) {
    os << base::get_leaky_singleton<ReadProcVersion>()->content;
}

struct CompilerVersion {
    CompilerVersion() {
        std::ostringstream os;
        os << __GNUC__ << '.' << __GNUC_MINOR__ << '.' << __GNUC_PATCHLEVEL__;
        content = os.str();
    }
    std::string content;
};

void print_gcc_version(std::ostream& os, void*) {
    os << base::get_leaky_singleton<CompilerVersion>()->content;
}

void print_work_dir(std::ostream& os, void*) {
    base::FilePath path;
    if (!base::GetCurrentDirectory(&path)) {
        LOG(WARNING) << "Fail to GetCurrentDirectory";
        return;
    }
    os << path.value();
}

// A per-second rate over an unexposed passive counter.
template <typename T>
struct RateVariable {
    RateVariable(const char* name, T (*getfn)(void*)) : source(getfn, nullptr), rate(name, &source) {}
    PassiveStatus<T> source;
    PerSecond<PassiveStatus<T>> rate;
};

// A window over an unexposed CPU-time passive value.
struct CpuUsageVariable {
    CpuUsageVariable(const char* name, TimePercent (*getfn)(void*))
        : source(getfn, nullptr), window(name, &source, FLAGS_zvar_dump_interval) {}
    PassiveStatus<TimePercent> source;
    Window<PassiveStatus<TimePercent>, SERIES_IN_SECOND> window;
};

// Every default variable, registered in this order during static initialisation and destroyed
// in reverse at exit.
struct DefaultVariables {
    DefaultVariables()
        : zvar_revision("zvar_revision", print_zvar_revision, nullptr),
          base_revision("base_revision", print_base_revision, nullptr),
          pid(start_clock_then_name("pid"), get_pid, nullptr),
          ppid("ppid", get_ppid, nullptr),
          pgrp("pgrp", get_pgrp, nullptr),
          username("process_username", print_username, nullptr),
          minor_faults("process_faults_minor_second", get_minflt),
          major_faults("process_faults_major", get_majflt, nullptr),
          priority("process_priority", get_priority, nullptr),
          nice("process_nice", get_nice, nullptr),
          thread_count("process_thread_count", get_num_threads, nullptr),
          fd_count("process_fd_count", print_fd_count, nullptr),
          memory_virtual("process_memory_virtual", get_memory_size, nullptr),
          memory_resident("process_memory_resident", get_memory_resident, nullptr),
          memory_shared("process_memory_shared", get_memory_share, nullptr),
          memory_text("process_memory_text", get_memory_trs, nullptr),
          memory_data_and_stack("process_memory_data_and_stack", get_memory_drs, nullptr),
          loadavg_1m("system_loadavg_1m", get_loadavg_1m, nullptr),
          loadavg_5m("system_loadavg_5m", get_loadavg_5m, nullptr),
          loadavg_15m("system_loadavg_15m", get_loadavg_15m, nullptr),
          io_read_bytes("process_io_read_bytes_second", get_rchar),
          io_write_bytes("process_io_write_bytes_second", get_wchar),
          io_read("process_io_read_second", get_syscr),
          io_write("process_io_write_second", get_syscw),
          disk_read_bytes("process_disk_read_bytes_second", get_read_bytes),
          disk_write_bytes("process_disk_write_bytes_second", get_write_bytes),
          uptime("process_uptime", get_uptime, nullptr),
          core_count("system_core_count", get_core_count, nullptr),
          cpu_usage("process_cpu_usage", get_cputime_percent),
          cpu_usage_system("process_cpu_usage_system", get_stime_percent),
          cpu_usage_user("process_cpu_usage_user", get_utime_percent),
          inblocks("process_inblocks_second", get_inblock),
          outblocks("process_outblocks_second", get_oublock),
          voluntary_switches("process_context_switches_voluntary_second", get_nvcsw),
          involuntary_switches("process_context_switches_involuntary_second", get_nivcsw),
          cmdline("process_cmdline", print_cmdline, nullptr),
          kernel_version("kernel_version", print_kernel_version, nullptr),
          gcc_version("gcc_version", print_gcc_version, nullptr),
          work_dir("process_work_dir", print_work_dir, nullptr) {
        s_fd_count = &fd_count;
    }

    static const char* start_clock_then_name(const char* name) {
        s_start_time_us = base::gettimeofday_us();
        return name;
    }

    PassiveStatus<std::string> zvar_revision;
    PassiveStatus<std::string> base_revision;
    PassiveStatus<int> pid;
    PassiveStatus<int> ppid;
    PassiveStatus<int> pgrp;
    PassiveStatus<std::string> username;
    RateVariable<unsigned long> minor_faults;
    PassiveStatus<unsigned long> major_faults;
    PassiveStatus<long> priority;
    PassiveStatus<long> nice;
    PassiveStatus<long> thread_count;
    PassiveStatus<int> fd_count;
    PassiveStatus<long> memory_virtual;
    PassiveStatus<long> memory_resident;
    PassiveStatus<long> memory_shared;
    PassiveStatus<long> memory_text;
    PassiveStatus<long> memory_data_and_stack;
    PassiveStatus<double> loadavg_1m;
    PassiveStatus<double> loadavg_5m;
    PassiveStatus<double> loadavg_15m;
    RateVariable<unsigned long> io_read_bytes;
    RateVariable<unsigned long> io_write_bytes;
    RateVariable<unsigned long> io_read;
    RateVariable<unsigned long> io_write;
    RateVariable<unsigned long> disk_read_bytes;
    RateVariable<unsigned long> disk_write_bytes;
    PassiveStatus<timeval> uptime;
    PassiveStatus<int> core_count;
    CpuUsageVariable cpu_usage;
    CpuUsageVariable cpu_usage_system;
    CpuUsageVariable cpu_usage_user;
    RateVariable<long> inblocks;
    RateVariable<long> outblocks;
    RateVariable<long> voluntary_switches;
    RateVariable<long> involuntary_switches;
    PassiveStatus<std::string> cmdline;
    PassiveStatus<std::string> kernel_version;
    PassiveStatus<std::string> gcc_version;
    PassiveStatus<std::string> work_dir;
};

DefaultVariables s_default_variables;

}  // namespace
}  // namespace zvar
