// The SDK's own log, apart from the product's logging: plain lines on one C stdio stream.
//
// A line reads "[LEVEL] yyyymmdd HH:MM:SS.<ms> <source file>:<line> <message>". The level and the
// stream are process-wide; the level may change at any time, the stream and its path are set
// before requests start. Each line reaches the stream in one formatted write, so lines of several
// threads never mix. When the stream's file is known and has grown to the rotate size, it is
// moved aside under its name with a time suffix and a new file is started one line later.
//
// Writers use SDK_LOG (stream form) or SDK_LOGF (printf form); both test the level first and put
// the source position in front of the message. Nothing that carries a secret (the secret key, a
// signature, an Authorization header, a security token, a proxy password) is ever written here.

#pragma once

#include <stdint.h>
#include <stdio.h>

#include <sstream>
#include <string>

namespace zelno {
namespace zobs {
namespace cppsdk {

// A larger number means more detail.
enum LogLevel {
    SDK_LOG_FATAL = 0,
    SDK_LOG_ERROR = 1,
    SDK_LOG_WARN = 3,
    SDK_LOG_INFO = 7,
    SDK_LOG_DEBUG = 15,
};

void sdk_set_log_level(LogLevel level);
// Makes stream the log stream; when it has a file descriptor, the path of the descriptor's file
// (read from /proc/self/fd) becomes the path used for rotation.
void sdk_set_log_stream(FILE* stream);
// Opens path for appending and makes it the log stream and the rotation path; nothing changes
// when the file cannot be opened. The stream it replaces is not closed.
void sdk_set_log_filename(const std::string& path);
void sdk_set_log_rotate_size(int bytes);

class LogUtil {
public:
    // True when level is not greater than the SDK's log level.
    static bool should_log(int level);
    // "FATAL" 0, "ERROR" 1, "WARN" 3, "INFO" 7, "DEBUG" for every other number.
    static const char* level_to_string(int level);
    // 0, 1, 3, 7, 15 for "fatal", "error", "warn", "info", "debug" in any case; -1 otherwise.
    static int string_to_level(std::string text);
    // Writes one line; does not test the level itself.
    static void logging(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Moves the log file aside once the stream's position reached the rotate size.
    static void check_and_rotate();
};

// Collects one message and writes it with LogUtil::logging(level, "%s", text) when destroyed, so a
// "%" in the text is written as it stands.
class LogStream {
public:
    LogStream(int level, const char* file, int line);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    template <typename T>
    LogStream& operator<<(const T& value) {
        _text << value;
        return *this;
    }

private:
    int _level;
    std::ostringstream _text;
};

// Lets SDK_LOG be an expression of type void whichever way the level test goes.
struct LogStreamVoidify {
    void operator&(const LogStream&) {}
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno

#define SDK_LOG(level)                                                                    \
    !::zelno::zobs::cppsdk::LogUtil::should_log(::zelno::zobs::cppsdk::level)             \
        ? (void)0                                                                         \
        : ::zelno::zobs::cppsdk::LogStreamVoidify() &                                     \
              ::zelno::zobs::cppsdk::LogStream(::zelno::zobs::cppsdk::level, __FILE__, __LINE__)

#define SDK_LOGF(level, format, ...)                                                              \
    do {                                                                                          \
        if (::zelno::zobs::cppsdk::LogUtil::should_log(::zelno::zobs::cppsdk::level)) {           \
            ::zelno::zobs::cppsdk::LogUtil::logging(::zelno::zobs::cppsdk::level, "%s:%d " format, \
                                                    __FILE__, __LINE__, ##__VA_ARGS__);           \
        }                                                                                         \
    } while (0)
