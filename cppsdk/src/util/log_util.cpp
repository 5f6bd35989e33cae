#include "cppsdk/include/zcesdk/util/log_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

std::atomic<int> s_log_level{SDK_LOG_DEBUG};
// Null stands for standard error, whose value is only known once the C library runs.
std::atomic<FILE*> s_log_stream{nullptr};
std::string s_log_filename;
std::atomic<int64_t> s_log_rotate_size{1073741824};

FILE* log_stream() {
    FILE* stream = s_log_stream.load(std::memory_order_acquire);
    return stream != nullptr ? stream : stderr;
}

}  // namespace

void sdk_set_log_level(LogLevel level) { s_log_level.store(level, std::memory_order_relaxed); }

void sdk_set_log_stream(FILE* stream) {
    s_log_stream.store(stream, std::memory_order_release);
    int fd = stream != nullptr ? fileno(stream) : -1;
    if (fd < 0) {
        return;
    }
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[1024];
    ssize_t length = readlink(link, target, sizeof(target));
    // A target that fills the buffer may have been cut: keep the former path rather than a wrong
    // one, since rotation renames the file at that path.
    if (length > 0 && length < static_cast<ssize_t>(sizeof(target))) {
        s_log_filename.assign(target, length);
    }
}

void sdk_set_log_filename(const std::string& path) {
    FILE* stream = fopen(path.c_str(), "a");
    if (stream == nullptr) {
        return;
    }
    s_log_stream.store(stream, std::memory_order_release);
    s_log_filename = path;
}

void sdk_set_log_rotate_size(int bytes) { s_log_rotate_size.store(bytes, std::memory_order_relaxed); }

bool LogUtil::should_log(int level) {
    return level <= s_log_level.load(std::memory_order_relaxed);
}

const char* LogUtil::level_to_string(int level) {
    switch (level) {
    case SDK_LOG_FATAL:
        return "FATAL";
    case SDK_LOG_ERROR:
        return "ERROR";
    case SDK_LOG_WARN:
        return "WARN";
    case SDK_LOG_INFO:
        return "INFO";
    default:
        return "DEBUG";
    }
}

int LogUtil::string_to_level(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    if (text == "fatal") {
        return SDK_LOG_FATAL;
    }
    if (text == "error") {
        return SDK_LOG_ERROR;
    }
    if (text == "warn") {
        return SDK_LOG_WARN;
    }
    if (text == "info") {
        return SDK_LOG_INFO;
    }
    if (text == "debug") {
        return SDK_LOG_DEBUG;
    }
    return -1;
}

void LogUtil::logging(int level, const char* format, ...) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char date[32];
    strftime(date, sizeof(date), "%Y%m%d %H:%M:%S.", &local);

    std::string line_format;
    line_format.reserve(64 + strlen(format));
    line_format.append("[").append(level_to_string(level)).append("] ").append(date);
    line_format.append(std::to_string(now.tv_usec / 1000)).append(" ").append(format).append("\n");

    FILE* stream = log_stream();
    va_list args;
    va_start(args, format);
    vfprintf(stream, line_format.c_str(), args);
    va_end(args);
    fflush(stream);
    check_and_rotate();
}

void LogUtil::check_and_rotate() {
    if (s_log_filename.empty()) {
        return;
    }
    FILE* stream = log_stream();
    long position = ftell(stream);
    if (position < s_log_rotate_size.load(std::memory_order_relaxed)) {
        return;
    }
    time_t seconds = time(nullptr);
    struct tm local;
    localtime_r(&seconds, &local);
    char suffix[32];
    strftime(suffix, sizeof(suffix), "%Y%m%d%H%M%S", &local);
    std::string moved_to = s_log_filename + "." + suffix;
    // After a successful rename the stream still writes into the moved file; the check after the
    // next line finds nothing to rename at the old path and starts a new file there.
    if (rename(s_log_filename.c_str(), moved_to.c_str()) == 0) {
        return;
    }
    // freopen() closes the stream when the new open fails; try the open first so that a failure
    // leaves the stream as it was.
    FILE* probe = fopen(s_log_filename.c_str(), "a");
    if (probe == nullptr) {
        return;
    }
    fclose(probe);
    FILE* reopened = freopen(s_log_filename.c_str(), "a", stream);
    (void)reopened;
}

LogStream::LogStream(int level, const char* file, int line) : _level(level) {
    _text << file << ":" << line << " ";
}

LogStream::~LogStream() { LogUtil::logging(_level, "%s", _text.str().c_str()); }

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
