#include "zulib/zu_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "zulib/zu_log_switch.h"
#include "zulib/zu_shm.h"

zu_logstat_t g_default_logstate = {255, 1, ZU_LOG_SPEC_STDERR};

namespace {

const int kLineSize = 2048;
const int kMiB = 1024 * 1024;
const int kDefaultSizeLimit = 2045 * kMiB;
const int kFlagRotate = 1;
const int kFlagFull = 2;

// Zero bytes are a valid initial pthread mutex, so the slots need no set-up.
zu_file_t g_file_array[ZU_LOG_FILE_NUM];
pthread_mutex_t file_lock = PTHREAD_MUTEX_INITIALIZER;

zu_file_t MakeStderrFile() {
    zu_file_t file;
    memset(&file, 0, sizeof(file));
    file.fp = stderr;
    file.ref_cnt = 1;
    pthread_mutex_init(&file.file_lock, nullptr);
    snprintf(file.file_name, sizeof(file.file_name), "%s", "/dev/stderr");
    return file;
}
zu_file_t g_file_stderr = MakeStderrFile();

zu_log_t MakeStderrLog() {
    zu_log_t log;
    memset(&log, 0, sizeof(log));
    log.used = 1;
    log.pf = &g_file_stderr;
    log.pf_wf = &g_file_stderr;
    log.mask = 255;
    return log;
}
zu_log_t g_log_stderr = MakeStderrLog();

char g_log_path[ZU_LOG_PATH_SIZE] = "./";
char g_proc_name[ZU_LOG_PATH_SIZE] = "";
char g_proc_id[1024] = "";
int g_file_size = 0;
std::atomic<int> g_global_level{16};
pthread_key_t g_log_fd;
pthread_once_t g_log_fd_once = PTHREAD_ONCE_INIT;

void CreateLogKey() { pthread_key_create(&g_log_fd, nullptr); }

zu_log_t* ThreadLog() {
    zu_threadlog_sup();
    return static_cast<zu_log_t*>(pthread_getspecific(g_log_fd));
}

unsigned long KernelThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

void zu_ctime(char* buf, size_t size) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(buf, size, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
}

// Log files carry user paths, so they are readable by the owner's group at most.
FILE* OpenForAppend(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "a");
    if (fp == nullptr) close(fd);
    return fp;
}

// Opens path for appending, making its directory (one level) when that is missing.
FILE* zu_open_file(const char* path) {
    FILE* fp = OpenForAppend(path);
    if (fp != nullptr) return fp;
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || slash == path) return nullptr;
    char dir[ZU_LOG_PATH_SIZE];
    snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(slash - path), path);
    mkdir(dir, 0700);
    return OpenForAppend(path);
}

ino_t InodeOf(FILE* fp) {
    struct stat st;
    return fstat(fileno(fp), &st) == 0 ? st.st_ino : 0;
}

// Returns the shared slot of path, opening the file when no logger uses it yet. *error is -1 when
// no slot was free and -2 when the file could not be opened.
zu_file_t* zu_open_file_unit(const char* path, int flag, int max_size, int* error) {
    pthread_mutex_lock(&file_lock);
    zu_file_t* free_slot = nullptr;
    for (int i = 0; i < ZU_LOG_FILE_NUM; ++i) {
        zu_file_t* slot = &g_file_array[i];
        if (slot->fp != nullptr && strcmp(slot->file_name, path) == 0) {
            ++slot->ref_cnt;
            pthread_mutex_unlock(&file_lock);
            return slot;
        }
        if (slot->fp == nullptr && free_slot == nullptr) free_slot = slot;
    }
    if (free_slot == nullptr) {
        pthread_mutex_unlock(&file_lock);
        *error = -1;
        return nullptr;
    }
    FILE* fp = zu_open_file(path);
    if (fp == nullptr) {
        pthread_mutex_unlock(&file_lock);
        *error = -2;
        return nullptr;
    }
    pthread_mutex_lock(&free_slot->file_lock);
    free_slot->fp = fp;
    free_slot->flag = flag;
    free_slot->max_size = max_size;
    free_slot->ref_cnt = 1;
    snprintf(free_slot->file_name, sizeof(free_slot->file_name), "%s", path);
    free_slot->inode = InodeOf(fp);
    pthread_mutex_unlock(&free_slot->file_lock);
    pthread_mutex_unlock(&file_lock);
    return free_slot;
}

void zu_closefile(zu_file_t* file) {
    if (file == nullptr || file == &g_file_stderr) return;
    pthread_mutex_lock(&file_lock);
    if (--file->ref_cnt <= 0) {
        pthread_mutex_lock(&file->file_lock);
        fclose(file->fp);
        file->fp = nullptr;
        file->file_name[0] = '\0';
        file->ref_cnt = 0;
        pthread_mutex_unlock(&file->file_lock);
    }
    pthread_mutex_unlock(&file_lock);
}

void CloseLoggerFiles(zu_log_t* log) {
    zu_closefile(log->pf);
    zu_closefile(log->pf_wf);
    log->pf = log->pf_wf = nullptr;
    for (int i = 0; i < ZU_LOG_SELF_NUM; ++i) {
        zu_closefile(log->spf[i]);
        log->spf[i] = nullptr;
    }
}

// Replaces the stream of file by a new one on its name; keeps the old stream when that fails, so
// a later record tries again.
bool Reopen(zu_file_t* file) {
    FILE* fp = zu_open_file(file->file_name);
    if (fp == nullptr) return false;
    fclose(file->fp);
    file->fp = fp;
    file->inode = InodeOf(fp);
    return true;
}

// Renames the full file away before a new one starts. With timed rotation the old file keeps a
// time-stamped name; otherwise it gets a hidden temporary name that the caller removes.
bool RotateAway(zu_file_t* file, bool timed, char* moved_to, size_t size) {
    if (timed) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        int n = snprintf(moved_to, size, "%s.%04d%02d%02d%02d%02d%02d", file->file_name, tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (n < 0 || static_cast<size_t>(n) >= size) return false;
        struct stat st;
        for (int i = 1; stat(moved_to, &st) == 0; ++i) {
            if (snprintf(moved_to + n, size - n, ".%d", i) >= static_cast<int>(size - n)) return false;
        }
    } else {
        const char* slash = strrchr(file->file_name, '/');
        int n = slash == nullptr
                    ? snprintf(moved_to, size, ".%s.tmp", file->file_name)
                    : snprintf(moved_to, size, "%.*s/.%s.tmp", static_cast<int>(slash - file->file_name),
                               file->file_name, slash + 1);
        if (n < 0 || static_cast<size_t>(n) >= size) return false;
    }
    return rename(file->file_name, moved_to) == 0;
}

int zu_vwritelog_buff(zu_file_t* file, const char* line, bool timed_rotation) {
    if (file == nullptr) return -1;
    pthread_mutex_lock(&file->file_lock);
    if (file->fp == nullptr) {
        pthread_mutex_unlock(&file->file_lock);
        return 0;
    }
    if (file->max_size == 0) {
        fprintf(file->fp, "%s\n", line);
        fflush(file->fp);
        pthread_mutex_unlock(&file->file_lock);
        return 0;
    }
    struct stat st;
    if (stat(file->file_name, &st) != 0 || st.st_ino != file->inode) {
        if (!Reopen(file)) {
            pthread_mutex_unlock(&file->file_lock);
            return 0;
        }
    }
    long size = fstat(fileno(file->fp), &st) == 0 ? st.st_size : 0;
    char moved_to[ZU_LOG_PATH_SIZE + 32];
    bool rotated = false;
    if (file->flag & kFlagRotate) {
        if (size + kLineSize >= file->max_size) {
            if (!RotateAway(file, timed_rotation, moved_to, sizeof(moved_to))) {
                moved_to[0] = '\0';
            } else {
                rotated = true;
            }
            if (!Reopen(file)) {
                pthread_mutex_unlock(&file->file_lock);
                return 0;
            }
        }
    } else if (size >= file->max_size) {
        file->flag |= kFlagFull;
    }
    fprintf(file->fp, "%s\n", line);
    fflush(file->fp);
    if (rotated && !timed_rotation) unlink(moved_to);
    pthread_mutex_unlock(&file->file_lock);
    return 0;
}

const char* PrefixOf(int event) {
    switch (event) {
    case ZU_LOG_FATAL: return "FATAL: ";
    case ZU_LOG_WARNING: return "WARNING: ";
    case ZU_LOG_NOTICE: return "NOTICE: ";
    case ZU_LOG_TRACE: return "TRACE: ";
    case ZU_LOG_DEBUG: return "DEBUG: ";
    default: return "";
    }
}

int SyslogPriorityOf(int event) {
    switch (event) {
    case ZU_LOG_FATAL: return LOG_ERR;
    case ZU_LOG_WARNING: return LOG_WARNING;
    case ZU_LOG_NOTICE: return LOG_INFO;
    case ZU_LOG_TRACE:
    case ZU_LOG_DEBUG: return LOG_DEBUG;
    default: return LOG_NOTICE;
    }
}

int zu_vwritelog_ex(zu_log_t* log, int event, const char* fmt, va_list args) {
    bool to_wf = event == ZU_LOG_FATAL || event == ZU_LOG_WARNING || event == ZU_LOG_WF_START;
    zu_file_t* file = to_wf ? log->pf_wf : log->pf;
    if (file != nullptr && (file->flag & kFlagFull)) return -4;
    char time_text[32];
    zu_ctime(time_text, sizeof(time_text));
    char line[kLineSize];
    int n = snprintf(line, sizeof(line), "%s%s:  %s%s * %lu ", PrefixOf(event), time_text, g_proc_name,
                     g_proc_id, log->tid);
    if (n >= 0 && n < kLineSize) vsnprintf(line + n, kLineSize - n, fmt, args);
    if (event > 0 && (log->log_syslog & event)) syslog(SyslogPriorityOf(event), "%s\n", line);
    return zu_vwritelog_buff(file, line, log->log_spec & ZU_LOG_SPEC_TIMED_ROTATION);
}

int zu_vwritelog_self(zu_log_t* log, int index, const char* fmt, va_list args) {
    char time_text[32];
    zu_ctime(time_text, sizeof(time_text));
    char line[kLineSize];
    int n = snprintf(line, sizeof(line), "SDF_LOG: LEVEL:%d %s: %s * %lu", index, time_text, g_proc_name,
                     log->tid);
    if (n >= 0 && n < kLineSize) vsnprintf(line + n, kLineSize - n, fmt, args);
    return zu_vwritelog_buff(log->spf[index], line, log->log_spec & ZU_LOG_SPEC_TIMED_ROTATION);
}

bool IsOpenSelfLevel(const zu_log_t* log, int event) {
    return event >= ZU_LOG_SELF_BASE && event < ZU_LOG_SELF_BASE + ZU_LOG_SELF_NUM &&
           log->spf[event - ZU_LOG_SELF_BASE] != nullptr;
}

int WriteThrough(zu_log_t* log, int event, const char* fmt, va_list args) {
    int rc;
    va_list copy;
    va_copy(copy, args);
    if (IsOpenSelfLevel(log, event)) {
        rc = zu_vwritelog_self(log, event - ZU_LOG_SELF_BASE, fmt, copy);
    } else if (event >= 0 && event > __atomic_load_n(&log->mask, __ATOMIC_RELAXED)) {
        va_end(copy);
        return -3;
    } else {
        rc = zu_vwritelog_ex(log, event, fmt, copy);
    }
    va_end(copy);
    if ((log->log_spec & ZU_LOG_SPEC_STDERR) && log != &g_log_stderr) {
        va_copy(copy, args);
        rc = zu_vwritelog_ex(&g_log_stderr, event, fmt, copy);
        va_end(copy);
    }
    return rc;
}

int WriteThroughF(zu_log_t* log, int event, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int WriteThroughF(zu_log_t* log, int event, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int rc = WriteThrough(log, event, fmt, args);
    va_end(args);
    return rc;
}

int zu_openlog_self(const zu_log_self_t* self) {
    if (self == nullptr) return 0;
    if (self->log_number < 0 || self->log_number > ZU_LOG_SELF_NUM) {
        fprintf(stderr, "in zu_log :self define log_number error!log_number = %d\n", self->log_number);
        fprintf(stderr, "in zu_log:open error!\n");
        return -1;
    }
    for (int i = 0; i < self->log_number; ++i) {
        if (self->flags[i] != 0 && self->name[i][0] == '\0') {
            fprintf(stderr, "in zu_log :self define log error![%d]\n", i);
            fprintf(stderr, "in zu_log:open error!\n");
            return -1;
        }
    }
    return 0;
}

zu_log_t* zu_alloc_log_unit() {
    zu_log_t* log = static_cast<zu_log_t*>(calloc(1, sizeof(zu_log_t)));
    if (log == nullptr) {
        fprintf(stderr, "in zu_log :no space!\n");
        fprintf(stderr, "in zu_log:open error!\n");
        return nullptr;
    }
    log->used = 1;
    log->tid = KernelThreadId();
    return log;
}

// Opens the normal, warning and self-defined files of log on base_name. 0, -1 no free slot, -2 a
// file failed to open or its name does not fit (a cut name would write somewhere else).
int zu_openlog_ex(zu_log_t* log, const char* base_name, int mask, int flag, int max_size,
                  const zu_log_self_t* self) {
    // Many threads write through the standard-error logger while another opens a log.
    __atomic_store_n(&log->mask, mask, __ATOMIC_RELAXED);
    __atomic_store_n(&g_log_stderr.mask, mask, __ATOMIC_RELAXED);
    char path[ZU_LOG_PATH_SIZE];
    int error = -2;
    if (snprintf(path, sizeof(path), "%slog", base_name) >= static_cast<int>(sizeof(path)) - 1 ||
        (log->pf = zu_open_file_unit(path, flag, max_size, &error)) == nullptr) {
        CloseLoggerFiles(log);
        return error;
    }
    if (snprintf(path, sizeof(path), "%slog.wf", base_name) >= static_cast<int>(sizeof(path)) - 1 ||
        (log->pf_wf = zu_open_file_unit(path, flag, max_size, &error)) == nullptr) {
        CloseLoggerFiles(log);
        return error;
    }
    for (int i = 0; self != nullptr && i < self->log_number; ++i) {
        if (self->flags[i] == 0) continue;
        if (snprintf(path, sizeof(path), "%s%s.sdf.log", base_name, self->name[i]) >=
                static_cast<int>(sizeof(path)) - 1 ||
            (log->spf[i] = zu_open_file_unit(path, flag, max_size, &error)) == nullptr) {
            CloseLoggerFiles(log);
            return error;
        }
    }
    return 0;
}

int zu_closelog_ex(const char* word, int iserr) {
    zu_log_t* log = ThreadLog();
    if (log == nullptr) return -1;
    if (iserr) {
        WriteThroughF(log, ZU_LOG_START, "< ! > Abnormally end %s\n================================================",
                      word);
        WriteThroughF(log, ZU_LOG_WF_START,
                      "< ! > Abnormally end %s\n================================================", word);
    } else {
        WriteThroughF(log, ZU_LOG_START, "< - > Normally end %s\n================================================",
                      word);
        WriteThroughF(log, ZU_LOG_WF_START,
                      "< - > Normally end %s\n================================================", word);
    }
    CloseLoggerFiles(log);
    if (log->log_spec & ZU_LOG_SPEC_STDERR) fprintf(stderr, "Close log successed.\n");
    free(log);
    pthread_setspecific(g_log_fd, nullptr);
    return 0;
}

const zu_logstat_t* StateOrDefault(const zu_logstat_t* state) {
    return state == nullptr ? &g_default_logstate : state;
}

// Opens the files of log, the calling thread's unit, under base_name and makes state its settings;
// on failure the unit is freed and forgotten. shown_name names the log in messages. 0 or -1.
int OpenThreadUnit(zu_log_t* log, const char* base_name, const zu_logstat_t* state, zu_log_self_t* self,
                   const char* shown_name) {
    if (zu_openlog_ex(log, base_name, state->events, kFlagRotate, g_file_size, self) != 0) {
        if (state->spec_bits & ZU_LOG_SPEC_STDERR) {
            fprintf(stderr, "in zu_log:Can't open log file : %slog, exit!\n", shown_name);
        }
        free(log);
        pthread_setspecific(g_log_fd, nullptr);
        return -1;
    }
    g_global_level = state->events;
    log->log_syslog = state->to_syslog;
    log->log_spec = state->spec_bits;
    if (state->spec_bits & ZU_LOG_SPEC_STDERR) fprintf(stderr, "Open log file %slog success!\n", shown_name);
    return 0;
}

}  // namespace

int zu_threadlog_sup() {
    pthread_once(&g_log_fd_once, CreateLogKey);
    return 0;
}

int zu_openlog(const char* log_path, const char* proc_name, zu_logstat_t* log_state, int max_size,
               zu_log_self_t* self) {
    if (zulib::log_switch() != ZU_LOG_SWITCH_NONE) {
        fprintf(stderr, "[zu_openlog]Log is already open....");
        return -1;
    }
    zu_threadlog_sup();
    if (zu_openlog_self(self) != 0) return -1;
    const zu_logstat_t* state = StateOrDefault(log_state);

    const char* path = log_path == nullptr || log_path[0] == '\0' ? "." : log_path;
    const char* name = proc_name == nullptr || proc_name[0] == '\0' ? "null" : proc_name;
    size_t name_len = strcspn(name, "_");
    // A cut path would put the files somewhere the caller did not ask for.
    if (strlen(path) >= ZU_LOG_PATH_SIZE - 1 || name_len >= ZU_LOG_PATH_SIZE - 1) {
        fprintf(stderr, "in zu_log:log path or process name too long!\n");
        fprintf(stderr, "in zu_log:open error!\n");
        return -1;
    }
    g_file_size = max_size >= 1 && max_size <= 2044 ? max_size * kMiB : kDefaultSizeLimit;
    snprintf(g_log_path, sizeof(g_log_path), "%s", path);
    snprintf(g_proc_name, sizeof(g_proc_name), "%.*s", static_cast<int>(name_len), name);

    zu_log_t* log = zu_alloc_log_unit();
    if (log == nullptr) return -1;
    pthread_setspecific(g_log_fd, log);

    char base_name[ZU_LOG_PATH_SIZE * 2 + 2];
    snprintf(base_name, sizeof(base_name), "%s/%s", g_log_path, g_proc_name);
    if (OpenThreadUnit(log, base_name, state, self, g_proc_name) != 0) return -1;
    WriteThroughF(log, ZU_LOG_START, "* Open process log by----%s\n=================================================",
                  g_proc_name);
    WriteThroughF(log, ZU_LOG_WF_START,
                  "* Open process log by----%s for wf\n========================================================",
                  g_proc_name);
    zu_openshm(g_proc_name);
    zulib::set_log_switch(ZU_LOG_SWITCH_ZULOG);
    return 0;
}

int zu_openlog_r(const char* thread_name, zu_logstat_t* log_state, zu_log_self_t* self) {
    if (zulib::log_switch() == ZU_LOG_SWITCH_VEXLOG) {
        const zulib::VexlogEntryPoints* vexlog = zulib::vexlog_entry_points();
        if (vexlog != nullptr) return vexlog->openlog_r();
    }
    zu_threadlog_sup();
    if (zu_openlog_self(self) != 0) return -1;
    const zu_logstat_t* state = StateOrDefault(log_state);
    const char* shown_name = thread_name == nullptr ? "null" : thread_name;

    zu_log_t* log = zu_alloc_log_unit();
    if (log == nullptr) return -1;
    pthread_setspecific(g_log_fd, log);

    char base_name[ZU_LOG_PATH_SIZE * 3];
    if (state->spec_bits & ZU_LOG_SPEC_THREAD_FILES) {
        if (thread_name != nullptr) {
            snprintf(base_name, sizeof(base_name), "%s/%s_%s_%lu_", g_log_path, g_proc_name, thread_name, log->tid);
        } else {
            snprintf(base_name, sizeof(base_name), "%s/%s_null_%lu_", g_log_path, g_proc_name, log->tid);
        }
    } else {
        snprintf(base_name, sizeof(base_name), "%s/%s", g_log_path, g_proc_name);
    }
    if (OpenThreadUnit(log, base_name, state, self, shown_name) != 0) return -1;
    WriteThroughF(log, ZU_LOG_START, "* Open thread log by----%s:%s\n================================================",
                  g_proc_name, shown_name);
    WriteThroughF(log, ZU_LOG_WF_START,
                  "* Open thread log by----%s:%s for wf\n================================================",
                  g_proc_name, shown_name);
    return 0;
}

int zu_closelog(int iserr) {
    if (zulib::log_switch() == ZU_LOG_SWITCH_VEXLOG) {
        const zulib::VexlogEntryPoints* vexlog = zulib::vexlog_entry_points();
        if (vexlog != nullptr) return vexlog->closelog(iserr);
    }
    zu_closeshm();
    int rc = zu_closelog_ex("process", iserr);
    zulib::set_log_switch(ZU_LOG_SWITCH_NONE);
    return rc;
}

int zu_closelog_r(int iserr) {
    if (zulib::log_switch() == ZU_LOG_SWITCH_VEXLOG) {
        const zulib::VexlogEntryPoints* vexlog = zulib::vexlog_entry_points();
        if (vexlog != nullptr) return vexlog->closelog_r();
    }
    return zu_closelog_ex("thread", iserr);
}

int zu_writelog_args(int event, const char* fmt, va_list args) {
    if (zulib::log_switch() == ZU_LOG_SWITCH_VEXLOG) {
        const zulib::VexlogEntryPoints* vexlog = zulib::vexlog_entry_points();
        if (vexlog != nullptr) return vexlog->writelog_args(event, fmt, args);
    }
    int saved_errno = errno;
    zu_log_t* log = ThreadLog();
    int rc = WriteThrough(log == nullptr ? &g_log_stderr : log, event, fmt, args);
    errno = saved_errno;
    return rc;
}

int zu_writelog(int event, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int rc = zu_writelog_args(event, fmt, args);
    va_end(args);
    return rc;
}

int zu_log_enabled(int level) {
    if (zulib::log_switch() == ZU_LOG_SWITCH_VEXLOG) {
        const zulib::VexlogEntryPoints* vexlog = zulib::vexlog_entry_points();
        if (vexlog != nullptr) return vexlog->log_enabled(level);
    }
    zu_log_t* log = ThreadLog();
    if (log == nullptr) log = &g_log_stderr;
    if (IsOpenSelfLevel(log, level)) return 1;
    return __atomic_load_n(&log->mask, __ATOMIC_RELAXED) >= level ? 1 : 0;
}

int zu_get_log_level() { return g_global_level; }
void zu_set_log_level(int lv) { g_global_level = lv; }

int zu_set_logid(const char* id) {
    if (id == nullptr) id = "";
    int n = snprintf(g_proc_id, sizeof(g_proc_id), "%s", id);
    return n < static_cast<int>(sizeof(g_proc_id)) ? n : static_cast<int>(sizeof(g_proc_id)) - 1;
}
