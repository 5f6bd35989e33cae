// The built-in line prefix and the outputs of the front end that need no sink: the default output
// (standard error and the plain log file), the raw writer and the string sink.

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

#include "base/debug/debugger.h"
#include "base/endpoint.h"
#include "base/logging.h"
#include "base/memory/leaky_singleton.h"

namespace logging {
namespace {


// State of the default output. The destination is read by every default line without the lock.
std::atomic<int> logging_destination{LOG_DEFAULT};
FILE* log_file = nullptr;
std::string* log_file_name = nullptr;

// The lock of the plain log file. Its kind is chosen once, by the first BaseInitLoggingImpl or
// the first file line, and kept for the rest of the process.
class LoggingLock {
public:
    LoggingLock() { Lock(); }
    ~LoggingLock() { Unlock(); }

    static void Init(LogLockingState lock_log) {
        pthread_mutex_lock(&init_mutex);
        if (!initialized) {
            lock_log_file = lock_log;
            if (lock_log_file == DONT_LOCK_LOG_FILE) {
                log_lock = new pthread_mutex_t;
                pthread_mutex_init(log_lock, nullptr);
            }
            initialized = true;
        }
        pthread_mutex_unlock(&init_mutex);
    }

private:
    static void Lock() {
        pthread_mutex_lock(lock_log_file == LOCK_LOG_FILE ? &log_mutex : log_lock);
    }
    static void Unlock() {
        pthread_mutex_unlock(lock_log_file == LOCK_LOG_FILE ? &log_mutex : log_lock);
    }

    static pthread_mutex_t init_mutex;
    static bool initialized;
    static LogLockingState lock_log_file;
    static pthread_mutex_t log_mutex;
    static pthread_mutex_t* log_lock;
};

pthread_mutex_t LoggingLock::init_mutex = PTHREAD_MUTEX_INITIALIZER;
bool LoggingLock::initialized = false;
LogLockingState LoggingLock::lock_log_file = LOCK_LOG_FILE;
pthread_mutex_t LoggingLock::log_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t* LoggingLock::log_lock = nullptr;

// Called with the logging lock held.
bool InitializeLogFileHandle() {
    if (log_file != nullptr) {
        return true;
    }
    if (log_file_name == nullptr) {
        log_file_name = new std::string("debug.log");
    }
    if ((logging_destination & LOG_TO_FILE) == 0) {
        return true;
    }
    log_file = fopen(log_file_name->c_str(), "a");
    return log_file != nullptr;
}

void WriteFully(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t rc = write(fd, data, length);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += rc;
        length -= static_cast<size_t>(rc);
    }
}

}  // namespace

void print_log_prefix(std::ostream& os, int severity, const char* file, int line) {
    if (severity < 0) {
        os << 'V' << -severity << ' ';
    } else if (severity < LOG_NUM_SEVERITIES) {
        os << log_severity_names[severity][0];
    } else {
        os << 'U';
    }

    timeval now;
    gettimeofday(&now, nullptr);
    const time_t seconds = now.tv_sec;
    tm local;
    localtime_r(&seconds, &local);
    const char old_fill = os.fill('0');
    if (FLAGS_log_year) {
        os << std::setw(4) << local.tm_year + 1900;
    }
    os << std::setw(2) << local.tm_mon + 1 << std::setw(2) << local.tm_mday << ' '
       << std::setw(2) << local.tm_hour << ':' << std::setw(2) << local.tm_min << ':'
       << std::setw(2) << local.tm_sec << '.' << std::setw(6) << now.tv_usec;
    os.fill(' ');
    if (FLAGS_log_process_id) {
        os << ' ' << std::setw(5) << getpid();
    }
    os << ' ' << std::setw(5) << static_cast<long>(syscall(SYS_gettid));
    if (FLAGS_log_hostname) {
        os << ' ' << base::my_hostname_without_domain();
    }
    os << ' ' << file << ':' << line << "] ";
    os.fill(old_fill);
}

DefaultLogSink* DefaultLogSink::GetInstance() {
    return base::get_leaky_singleton<DefaultLogSink>();
}

bool DefaultLogSink::OnLogMessage(int severity, const char* file, int line,
                                  const base::StringPiece& content) {
    std::ostringstream line_stream;
    print_log_prefix(line_stream, severity, file, line);
    line_stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    line_stream << '\n';
    const std::string text = line_stream.str();

    if ((logging_destination & LOG_TO_SYSTEM_DEBUG_LOG) != 0 || severity > ZLOG_WARNING) {
        fwrite(text.data(), text.size(), 1, stderr);
        fflush(stderr);
    }
    if ((logging_destination & LOG_TO_FILE) != 0) {
        LoggingLock::Init(LOCK_LOG_FILE);
        LoggingLock lock;
        if (InitializeLogFileHandle()) {
            fwrite(text.data(), text.size(), 1, log_file);
            fflush(log_file);
        }
    }
    return true;
}

StringSink::StringSink() {
    pthread_mutex_init(&_lock, nullptr);
}

StringSink::~StringSink() {
    pthread_mutex_destroy(&_lock);
}

bool StringSink::OnLogMessage(int severity, const char* file, int line,
                              const base::StringPiece& content) {
    std::ostringstream prefix_stream;
    print_log_prefix(prefix_stream, severity, file, line);
    const std::string prefix = prefix_stream.str();
    pthread_mutex_lock(&_lock);
    reserve(size() + prefix.size() + content.size());
    append(prefix);
    append(content.data(), content.size());
    pthread_mutex_unlock(&_lock);
    return true;
}

void RawLog(int level, const char* message) {
    if (level >= FLAGS_min_log_level && message != nullptr && message[0] != '\0') {
        const size_t length = strlen(message);
        WriteFully(STDERR_FILENO, message, length);
        if (message[length - 1] != '\n') {
            ssize_t rc;
            do {
                rc = write(STDERR_FILENO, "\n", 1);
            } while (rc < 0 && errno == EINTR);
        }
    }
    if (FLAGS_crash_on_fatal_log && level == ZLOG_FATAL) {
        base::debug::BreakDebugger();
    }
}

LoggingSettings::LoggingSettings()
    : logging_dest(LOG_DEFAULT), log_file(nullptr), lock_log(LOCK_LOG_FILE),
      delete_old(APPEND_TO_OLD_LOG_FILE) {}

bool BaseInitLoggingImpl(const LoggingSettings& settings) {
    logging_destination = settings.logging_dest;
    if ((logging_destination & LOG_TO_FILE) == 0) {
        return true;
    }
    LoggingLock::Init(settings.lock_log);
    LoggingLock lock;
    if (log_file != nullptr) {
        fclose(log_file);
        log_file = nullptr;
    }
    const char* name = settings.log_file != nullptr ? settings.log_file : "debug.log";
    if (log_file_name == nullptr) {
        log_file_name = new std::string(name);
    } else {
        *log_file_name = name;
    }
    if (settings.delete_old == DELETE_OLD_LOG_FILE) {
        unlink(log_file_name->c_str());
    }
    return InitializeLogFileHandle();
}

void CloseLogFile() {
    LoggingLock::Init(LOCK_LOG_FILE);
    LoggingLock lock;
    if (log_file != nullptr) {
        fclose(log_file);
        log_file = nullptr;
    }
}

}  // namespace logging
