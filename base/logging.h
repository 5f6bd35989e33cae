// The logging front end: LOG, PLOG, CHECK, CHECK_EQ-style, DCHECK and VLOG statements.
//
//   LOG(WARNING) << "slow reply from " << peer << " after " << elapsed_ms << " ms";
//   PLOG(ERROR) << "Fail to open " << path;          // appends ": " and the text of errno
//   CHECK(fd >= 0) << "bad descriptor";              // FATAL with a stack trace when false
//   CHECK_EQ(0, rc) << "lock";                       // prints both values when they differ
//   VLOG(2) << "entered state " << state;            // see --verbose and --verbose_module
//
// A statement builds its text in a stream owned by the calling thread (no allocation once that
// stream has grown to the thread's message sizes) and, when it ends, hands severity, source file,
// line and text to the installed LogSink. A sink that is missing or refuses the message is
// replaced by the fallback sink, then by the built-in default output (standard error with the
// prefix of print_log_prefix). Statements may come from any thread at any time; none changes the
// caller's errno. A failed check logs at FATAL and the process goes on, unless
// --crash_on_fatal_log is set.

#pragma once

#include <pthread.h>
#include <stddef.h>

#include <ostream>
#include <string>
#include <type_traits>

#include <gflags/gflags_declare.h>

#include "base/strings/string_piece.h"

namespace logging {

// Flags of the front end, defined once in base/logging.cpp and read without locks.
DECLARE_bool(crash_on_fatal_log);    // abort on a FATAL message (default false)
DECLARE_bool(print_stack_on_check);  // append a stack trace to failed checks (default true)
DECLARE_int32(min_log_level);        // LOG below this severity is skipped (default 0, INFO)
DECLARE_int32(verbose);              // VLOG(m) prints for m <= this unless --verbose_module says
DECLARE_string(verbose_module);      // comma-separated MODULE_GLOB=LEVEL list
DECLARE_bool(log_process_id);        // prefix: process id before the thread id
DECLARE_bool(log_hostname);          // prefix: host name after the thread id
DECLARE_bool(log_year);              // prefix: four-digit year before the month

typedef int LogSeverity;
const LogSeverity ZLOG_VERBOSE = -1;  // VLOG(v) logs at severity -v
const LogSeverity ZLOG_INFO = 0;
const LogSeverity ZLOG_NOTICE = 1;
const LogSeverity ZLOG_WARNING = 2;
const LogSeverity ZLOG_ERROR = 3;
const LogSeverity ZLOG_FATAL = 4;
const LogSeverity LOG_NUM_SEVERITIES = 5;
const LogSeverity ZLOG_TRACE = ZLOG_INFO;
const LogSeverity ZLOG_DEBUG = ZLOG_VERBOSE;
const LogSeverity ZLOG_DFATAL = ZLOG_ERROR;
const LogSeverity ZLOG_DCHECK = ZLOG_INFO;

// "INFO", "NOTICE", "WARNING", "ERROR", "FATAL", indexed by severity 0..4.
extern const char* const log_severity_names[LOG_NUM_SEVERITIES];

// Receiver of every log statement. Called concurrently from many threads, so implementations are
// thread-safe; a sink must not call SetLogSink from OnLogMessage.
class LogSink {
public:
    virtual ~LogSink() {}
    // content is the statement's text without prefix and without a trailing newline; the byte
    // just past its end is a NUL. Returns true when the message was consumed, false to let the
    // front end print it elsewhere.
    virtual bool OnLogMessage(int severity, const char* file, int line,
                              const base::StringPiece& content) = 0;
};

// Installs sink (null uninstalls) and returns the previous one. Returns only after every thread
// that was inside the previous sink has left it, so the caller may then destroy it. The caller
// keeps ownership of both.
LogSink* SetLogSink(LogSink* sink);

// The sink tried when the installed one is missing or refuses a message, before the default
// output. A library above this one (the vexlog sink) registers the getter of its singleton here at
// start-up; the getter may create the singleton on first call and must never return a different
// one. Null (the start) sends such messages straight to the default output.
typedef LogSink* (*FallbackLogSinkGetter)();
void SetFallbackLogSinkGetter(FallbackLogSinkGetter getter);

// The built-in output: the line (print_log_prefix, the text, "\n") goes to standard error when
// the destination has LOG_TO_SYSTEM_DEBUG_LOG or the severity is above WARNING, and to the plain
// log file when the destination has LOG_TO_FILE. Never refuses a message.
class DefaultLogSink : public LogSink {
public:
    static DefaultLogSink* GetInstance();  // created on first use, never destroyed
    bool OnLogMessage(int severity, const char* file, int line,
                      const base::StringPiece& content) override;
};

// A sink that collects every message, each as its prefix and text with nothing in between, in
// the string it is. Reading the string while other threads log is the caller's business.
class StringSink : public LogSink, public std::string {
public:
    StringSink();
    ~StringSink() override;
    bool OnLogMessage(int severity, const char* file, int line,
                      const base::StringPiece& content) override;

private:
    pthread_mutex_t _lock;
};

// Writes the line prefix: the severity mark (I, N, W, E, F; 'V', the level and a blank for
// verbose messages; 'U' above FATAL), [year,] month and day, local time with microseconds, [the
// process id,] the thread id, [the host name,] then file:line and "] ". Example:
// "I1215 15:51:00.123456 12345 src/a.cpp:42] ".
void print_log_prefix(std::ostream& os, int severity, const char* file, int line);

// Writes message and a newline (unless it ends with one) to descriptor 2 when level is at least
// --min_log_level; aborts afterwards for ZLOG_FATAL when --crash_on_fatal_log is set. Allocates
// nothing and takes no lock.
void RawLog(int level, const char* message);

// Bits of where the default output writes.
enum LoggingDestination {
    LOG_NONE = 0,
    LOG_TO_FILE = 1,
    LOG_TO_SYSTEM_DEBUG_LOG = 2,  // standard error
    LOG_TO_ALL = LOG_TO_FILE | LOG_TO_SYSTEM_DEBUG_LOG,
    LOG_DEFAULT = LOG_TO_SYSTEM_DEBUG_LOG,
};

// Both kinds only serialise the writers of this process.
enum LogLockingState { LOCK_LOG_FILE, DONT_LOCK_LOG_FILE };

enum OldFileDeletionState { DELETE_OLD_LOG_FILE, APPEND_TO_OLD_LOG_FILE };

struct LoggingSettings {
    LoggingSettings();

    LoggingDestination logging_dest;  // LOG_DEFAULT
    const char* log_file;             // required with LOG_TO_FILE; copied
    LogLockingState lock_log;         // LOCK_LOG_FILE; only the first call's choice counts
    OldFileDeletionState delete_old;  // APPEND_TO_OLD_LOG_FILE
};

// Sets the default output's destination and, with LOG_TO_FILE, (re)opens the plain log file in
// append mode, removing it first with DELETE_OLD_LOG_FILE. Returns whether the file is open (true
// without LOG_TO_FILE). A LOG_TO_FILE setting without a file name uses "debug.log".
bool BaseInitLoggingImpl(const LoggingSettings& settings);
// Closes the plain log file; a later line to it opens the same file again.
void CloseLogFile();

// Severity gate of LOG and PLOG: the value of --min_log_level.
inline int GetMinLogLevel() { return FLAGS_min_log_level; }
// Sets --min_log_level to the smaller of level and ZLOG_FATAL.
void SetMinLogLevel(int level);

// Called instead of aborting on a FATAL message while --crash_on_fatal_log is set; receives the
// message text. Null (the start) aborts.
typedef void (*LogAssertHandler)(const std::string& message);
void SetLogAssertHandler(LogAssertHandler handler);
// Accepted for compatibility; does nothing.
void SetShowErrorDialogs(bool enable_dialogs);

typedef int SystemErrorCode;
SystemErrorCode GetLastSystemErrorCode();             // errno
void SetLastSystemErrorCode(SystemErrorCode code);    // errno = code
std::string SystemErrorCodeToString(SystemErrorCode code);  // the text berror() gives

// The growable character buffer under a LogStream: starts empty, grows by half (64 bytes first),
// never shrinks.
class CharArrayStreamBuf : public std::streambuf {
public:
    CharArrayStreamBuf() : _data(nullptr), _size(0) {}
    ~CharArrayStreamBuf() override;

    int sync() override { return 0; }
    int overflow(int ch) override;
    // Rewinds to an empty buffer, keeping the memory.
    void reset() { setp(_data, _data + _size); }

private:
    char* _data;
    size_t _size;
};

// The reusable stream of one thread and one severity slot. Created and owned by the front end;
// statements borrow it. Touched only by its thread.
class LogStream : public CharArrayStreamBuf, public std::ostream {
public:
    LogStream()
        : std::ostream(this), _file("-"), _line(0), _severity(0), _noflush(false),
          _is_check(false) {}
    // Writes pending text before the stream goes away.
    ~LogStream() override;

    LogStream& SetPosition(const char* file, int line, LogSeverity severity) {
        _file = file;
        _line = line;
        _severity = severity;
        return *this;
    }
    // The current statement leaves its text pending; the next statement of this thread at the
    // same severity slot continues it.
    LogStream& DontFlushOnce() {
        _noflush = true;
        return *this;
    }
    // Marks the statement as a failed check (a FATAL check gets a stack trace).
    LogStream& SetCheck() {
        _is_check = true;
        return *this;
    }

    bool empty() const { return pptr() == pbase(); }
    bool is_noflush() const { return _noflush; }
    void clear_noflush() { _noflush = false; }
    void clear_check() { _is_check = false; }

    // Hands the text to the sinks (and handles FATAL); the text stays in the buffer.
    void FlushWithoutReset();

private:
    const char* _file;
    int _line;
    int _severity;
    bool _noflush;
    bool _is_check;
};

// Manipulator: LOG(INFO) << "part one" << logging::noflush; joins the next INFO statement of
// the same thread.
void noflush(LogStream& stream);
std::ostream& operator<<(std::ostream& os, void (*manipulator)(LogStream&));

// The calling thread's stream for severity, positioned at file and line unless it holds pending
// text. Every verbose severity shares one stream, and so does every severity above ZLOG_FATAL
// (printed with the mark 'U'). Exits the process (status 1) if no thread key can be created.
LogStream* CreateLogStream(const char* file, int line, LogSeverity severity);

// One statement; its destructor hands the text on.
class LogMessage {
public:
    LogMessage(const char* file, int line, LogSeverity severity);
    // A failed check at FATAL (or at severity): writes "Check failed: " and *result, then deletes
    // result.
    LogMessage(const char* file, int line, std::string* result);
    LogMessage(const char* file, int line, LogSeverity severity, std::string* result);
    ~LogMessage();

    LogStream& stream() { return *_stream; }

private:
    LogMessage(const LogMessage&) = delete;
    void operator=(const LogMessage&) = delete;

    LogStream* _stream;
};

// A statement that ends with ": " and the text of the error code err.
class ErrnoLogMessage {
public:
    ErrnoLogMessage(const char* file, int line, LogSeverity severity, SystemErrorCode err);
    ~ErrnoLogMessage();

    LogStream& stream() { return log_message_.stream(); }

private:
    ErrnoLogMessage(const ErrnoLogMessage&) = delete;
    void operator=(const ErrnoLogMessage&) = delete;

    SystemErrorCode err_;
    LogMessage log_message_;
};

// Turns the stream expression of the macros into a void expression.
class LogMessageVoidify {
public:
    LogMessageVoidify() {}
    void operator&(std::ostream&) {}
};

// Builds "names (v1 vs v2). " for the CHECK_EQ-style macros; a null names gives "".
class CheckOpMessageBuilder {
public:
    explicit CheckOpMessageBuilder(const char* names);
    ~CheckOpMessageBuilder();
    std::ostream* ForVar1();
    std::ostream* ForVar2();
    std::string* NewString();  // the caller owns the result

private:
    std::ostream* _stream;
};

namespace internal {

template <typename T, typename = void>
struct IsStreamable : std::false_type {};
template <typename T>
struct IsStreamable<T, decltype(void(std::declval<std::ostream&>() << std::declval<const T&>()))>
    : std::true_type {};

// Values print with their operator<<; enumerations without one print their number.
template <typename T>
void WriteCheckOpValue(std::ostream* os, const T& value) {
    if constexpr (IsStreamable<T>::value) {
        *os << value;
    } else {
        static_assert(std::is_enum<T>::value, "CHECK_EQ-style operands need an operator<<");
        *os << static_cast<typename std::underlying_type<T>::type>(value);
    }
}

}  // namespace internal

// The text of a failed comparison; the caller owns the result.
template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* names) {
    CheckOpMessageBuilder builder(names);
    internal::WriteCheckOpValue(builder.ForVar1(), v1);
    internal::WriteCheckOpValue(builder.ForVar2(), v2);
    return builder.NewString();
}

// The comparisons of CHECK_EQ and relatives: null when the comparison holds. Operands of mixed
// signedness compare as the language compares them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#define LOGGING_DEFINE_CHECK_OP_IMPL(name, op)                                              \
    template <typename T1, typename T2>                                                     \
    inline std::string* Check##name##Impl(const T1& v1, const T2& v2, const char* names) { \
        if (v1 op v2) {                                                                     \
            return nullptr;                                                                 \
        }                                                                                   \
        return MakeCheckOpString(v1, v2, names);                                            \
    }
LOGGING_DEFINE_CHECK_OP_IMPL(EQ, ==)
LOGGING_DEFINE_CHECK_OP_IMPL(NE, !=)
LOGGING_DEFINE_CHECK_OP_IMPL(LE, <=)
LOGGING_DEFINE_CHECK_OP_IMPL(LT, <)
LOGGING_DEFINE_CHECK_OP_IMPL(GE, >=)
LOGGING_DEFINE_CHECK_OP_IMPL(GT, >)
#undef LOGGING_DEFINE_CHECK_OP_IMPL
#pragma GCC diagnostic pop

// Verbose sites (see base/vlog.h). A site's pointer starts at VLOG_UNINITIALIZED (INT_MAX, so the
// first execution always registers).
extern const int VLOG_UNINITIALIZED;
// Registers the call site at *site_pointer and points it at the level in force for the file's
// module; returns whether a VLOG(required_v) there prints now. False on allocation failure, when
// the pointer is left alone so that the next execution tries again.
bool add_vlog_site(const int** site_pointer, const char* filename, int line_no, int required_v);

}  // namespace logging

// Writes a wide C string as UTF-8; a null pointer throws std::logic_error.
std::ostream& operator<<(std::ostream& out, const wchar_t* wide);

#define LOGGING_LAZY_STREAM(stream, condition) \
    !(condition) ? (void)0 : ::logging::LogMessageVoidify() & (stream)

#define LOG_IS_ON(severity) (::logging::ZLOG_##severity >= ::logging::GetMinLogLevel())

#define LOG(severity)                                                                    \
    LOGGING_LAZY_STREAM(                                                                 \
        ::logging::LogMessage(__FILE__, __LINE__, ::logging::ZLOG_##severity).stream(), \
        LOG_IS_ON(severity))
#define LOG_IF(severity, condition)                                                      \
    LOGGING_LAZY_STREAM(                                                                 \
        ::logging::LogMessage(__FILE__, __LINE__, ::logging::ZLOG_##severity).stream(), \
        LOG_IS_ON(severity) && (condition))

#define LOGGING_PLOG_STREAM(severity)                                                   \
    ::logging::ErrnoLogMessage(__FILE__, __LINE__, ::logging::ZLOG_##severity,          \
                               ::logging::GetLastSystemErrorCode())                     \
        .stream()
#define PLOG(severity) LOGGING_LAZY_STREAM(LOGGING_PLOG_STREAM(severity), LOG_IS_ON(severity))
#define PLOG_IF(severity, condition) \
    LOGGING_LAZY_STREAM(LOGGING_PLOG_STREAM(severity), LOG_IS_ON(severity) && (condition))

// Not gated by --min_log_level.
#define CHECK(condition)                                                                 \
    LOGGING_LAZY_STREAM(                                                                 \
        ::logging::LogMessage(__FILE__, __LINE__, ::logging::ZLOG_FATAL).stream().SetCheck(), \
        !(condition))                                                                    \
        << "Check failed: " #condition ". "

// Each operand is evaluated once. The one-pass loop (rather than an if/else) leaves a following
// `else` of the caller bound to the caller's own `if`.
#define LOGGING_CHECK_OP_IF(enabled, name, op, val1, val2)                                  \
    for (std::string* logging_check_result =                                                \
             (enabled) ? ::logging::Check##name##Impl((val1), (val2), #val1 " " #op " " #val2) \
                       : nullptr;                                                           \
         logging_check_result != nullptr; logging_check_result = nullptr)                   \
    ::logging::LogMessage(__FILE__, __LINE__, logging_check_result).stream().SetCheck()
#define LOGGING_CHECK_OP(name, op, val1, val2) LOGGING_CHECK_OP_IF(true, name, op, val1, val2)

#define CHECK_EQ(val1, val2) LOGGING_CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) LOGGING_CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) LOGGING_CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) LOGGING_CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) LOGGING_CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) LOGGING_CHECK_OP(GT, >, val1, val2)

// Debug-build checks: in builds with NDEBUG the operands are compiled but never evaluated.
#ifndef NDEBUG
#define DCHECK_IS_ON() 1
#else
#define DCHECK_IS_ON() 0
#endif

#define DCHECK(condition)                                                                \
    LOGGING_LAZY_STREAM(                                                                 \
        ::logging::LogMessage(__FILE__, __LINE__, ::logging::ZLOG_FATAL).stream().SetCheck(), \
        DCHECK_IS_ON() && !(condition))                                                  \
        << "Check failed: " #condition ". "

#define LOGGING_DCHECK_OP(name, op, val1, val2) \
    LOGGING_CHECK_OP_IF(DCHECK_IS_ON(), name, op, val1, val2)

#define DCHECK_EQ(val1, val2) LOGGING_DCHECK_OP(EQ, ==, val1, val2)
#define DCHECK_NE(val1, val2) LOGGING_DCHECK_OP(NE, !=, val1, val2)
#define DCHECK_LE(val1, val2) LOGGING_DCHECK_OP(LE, <=, val1, val2)
#define DCHECK_LT(val1, val2) LOGGING_DCHECK_OP(LT, <, val1, val2)
#define DCHECK_GE(val1, val2) LOGGING_DCHECK_OP(GE, >=, val1, val2)
#define DCHECK_GT(val1, val2) LOGGING_DCHECK_OP(GT, >, val1, val2)

// True when a VLOG(verbose_level) at this call site prints now. Once the site is registered this
// costs one pointer load, one int load and one comparison. Not gated by --min_log_level.
#define VLOG_IS_ON(verbose_level)                                                           \
    ([](const int logging_required_v) -> bool {                                             \
        static const int* logging_vlog_site = &::logging::VLOG_UNINITIALIZED;                \
        const int* const logging_site = __atomic_load_n(&logging_vlog_site, __ATOMIC_ACQUIRE); \
        if (__atomic_load_n(logging_site, __ATOMIC_RELAXED) < logging_required_v) {         \
            return false;                                                                   \
        }                                                                                   \
        return logging_site != &::logging::VLOG_UNINITIALIZED ||                            \
               ::logging::add_vlog_site(&logging_vlog_site, __FILE__, __LINE__,             \
                                        logging_required_v);                                \
    }(verbose_level))

#define VLOG(verbose_level)                                                        \
    LOGGING_LAZY_STREAM(                                                           \
        ::logging::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream(),     \
        VLOG_IS_ON(verbose_level))
