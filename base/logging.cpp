#include "base/logging.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <sstream>
#include <stdexcept>

#include <gflags/gflags.h>

#include "base/containers/doubly_buffered_data.h"
#include "base/debug/debugger.h"
#include "base/debug/stack_trace.h"
#include "base/errno.h"
#include "base/memory/leaky_singleton.h"
#include "base/strings/utf_string_conversions.h"
#include "base/vlog.h"
#include "base/zthread_seam.h"

namespace logging {

// Every logging flag is defined here, in the file every logging program links, so that
// --verbose_module and friends exist even in programs that never reach a VLOG.
DEFINE_bool(crash_on_fatal_log, false, "Crash process when a FATAL log is printed");
DEFINE_bool(print_stack_on_check, true, "Print the stack trace when a CHECK was failed");
DEFINE_int32(min_log_level, 0,
             "Any log at or above this level will be displayed. Anything below this level will "
             "be silently ignored. 0=INFO 1=NOTICE 2=WARNING 3=ERROR 4=FATAL");
DEFINE_int32(verbose, 0,
             "Show all VLOG(m) messages for m <= this. Overridable by --verbose_module.");
DEFINE_string(verbose_module, "",
              "per-module verbose level. Argument is a comma-separated list of "
              "MODULE_NAME=LOG_LEVEL. MODULE_NAME is a glob pattern, matched against the filename "
              "base (that is, name ignoring .cpp/.h). LOG_LEVEL overrides any value given by "
              "--verbose.");
DEFINE_bool(log_process_id, false, "Log process id");
DEFINE_bool(log_hostname, false,
            "Add host after pid in each log so that we know where logs came from when using "
            "aggregation tools like ELK.");
DEFINE_bool(log_year, false, "Log year in datetime part in each log");

namespace {

// Registering any validator marks a flag as changeable while the process runs.
bool PassValidate(const char*, bool) {
    return true;
}

bool NonNegativeInteger(const char*, int32_t value) {
    return value >= 0;
}

}  // namespace

DEFINE_validator(crash_on_fatal_log, PassValidate);
DEFINE_validator(print_stack_on_check, PassValidate);
DEFINE_validator(min_log_level, NonNegativeInteger);
DEFINE_validator(verbose, validate_v);
DEFINE_validator(verbose_module, validate_vmodule);

const char* const log_severity_names[LOG_NUM_SEVERITIES] = {"INFO", "NOTICE", "WARNING", "ERROR",
                                                            "FATAL"};

namespace {

// The installed sink, read by every statement: a reader locks only its own thread's mutex, and
// SetLogSink waits for every reader inside the old sink.
class DoublyBufferedLogSink : public base::DoublyBufferedData<LogSink*> {
public:
    static DoublyBufferedLogSink* GetInstance() {
        return base::get_leaky_singleton<DoublyBufferedLogSink>();
    }
};

struct SetLogSinkFn {
    LogSink* new_sink;
    LogSink* old_sink;

    SetLogSinkFn(LogSink* sink) : new_sink(sink), old_sink(nullptr) {}
    bool operator()(LogSink*& copy) {
        old_sink = copy;
        copy = new_sink;
        return true;
    }
};

std::atomic<FallbackLogSinkGetter> fallback_sink_getter{nullptr};

LogAssertHandler log_assert_handler = nullptr;

// The per-thread stream tables live under a key of the thread services. A key belongs to the
// services that created it, so each set of services in use gets its own key, made on first use
// and kept for the life of the process: threads may still hold tables under it, and switching
// back to earlier services must find the same key (and so the same tables, pending text
// included) instead of spending a new one each time.
struct StreamKey {
    const base::ZthreadServices* services;
    uint64_t key;
    const StreamKey* next;  // older keys; the list only grows, under stream_bkey_mutex
};

// The key of the services used last: the only one looked at while the services do not change.
std::atomic<const StreamKey*> stream_bkey{nullptr};
const StreamKey* all_stream_keys = nullptr;  // guarded by stream_bkey_mutex
pthread_mutex_t stream_bkey_mutex = PTHREAD_MUTEX_INITIALIZER;

// Slot 0 serves every verbose level, slots 1..5 severities 0..4, and the last slot every severity
// above FATAL, which nothing names but LogMessage accepts from any caller.
const size_t kStreamSlots = 7;

size_t StreamSlotOf(LogSeverity severity) {
    if (severity < 0) {
        return 0;
    }
    if (severity < LOG_NUM_SEVERITIES) {
        return static_cast<size_t>(severity) + 1;
    }
    return kStreamSlots - 1;
}

// Hands on the text of a stream that ends a statement, then readies it for the next one,
// keeping errno.
void FlushAndReset(LogStream* stream) {
    const int saved_errno = errno;
    stream->FlushWithoutReset();
    stream->reset();
    stream->clear();
    errno = saved_errno;
    stream->clear_check();
}

void destroy_tls_streams(void* arg) {
    LogStream** table = static_cast<LogStream**>(arg);
    for (size_t i = 0; i < kStreamSlots; ++i) {
        delete table[i];  // writes pending text
    }
    delete[] table;
}

const StreamKey* GetStreamKey(const base::ZthreadServices* services) {
    const StreamKey* key = stream_bkey.load(std::memory_order_acquire);
    if (key != nullptr && key->services == services) {
        return key;
    }
    pthread_mutex_lock(&stream_bkey_mutex);
    key = all_stream_keys;
    while (key != nullptr && key->services != services) {
        key = key->next;
    }
    if (key == nullptr) {
        StreamKey* created = new StreamKey{services, 0, all_stream_keys};
        if (services->key_create(&created->key, destroy_tls_streams) != 0) {
            fprintf(stderr, "Fail to zthread_key_create\n");
            exit(1);
        }
        all_stream_keys = created;
        key = created;
    }
    stream_bkey.store(key, std::memory_order_release);
    pthread_mutex_unlock(&stream_bkey_mutex);
    return key;
}

}  // namespace

LogSink* SetLogSink(LogSink* sink) {
    SetLogSinkFn fn(sink);
    DoublyBufferedLogSink::GetInstance()->Modify(fn);
    return fn.old_sink;
}

void SetFallbackLogSinkGetter(FallbackLogSinkGetter getter) {
    fallback_sink_getter.store(getter, std::memory_order_release);
}

void SetMinLogLevel(int level) {
    FLAGS_min_log_level = std::min(ZLOG_FATAL, level);
}

void SetLogAssertHandler(LogAssertHandler handler) {
    log_assert_handler = handler;
}

void SetShowErrorDialogs(bool) {}

SystemErrorCode GetLastSystemErrorCode() {
    return errno;
}

void SetLastSystemErrorCode(SystemErrorCode code) {
    errno = code;
}

std::string SystemErrorCodeToString(SystemErrorCode code) {
    return berror(code);
}

CharArrayStreamBuf::~CharArrayStreamBuf() {
    free(_data);
}

int CharArrayStreamBuf::overflow(int ch) {
    if (ch == std::streambuf::traits_type::eof()) {
        return ch;
    }
    const size_t used = static_cast<size_t>(pptr() - pbase());
    const size_t new_size = _size * 3 < 128 ? 64 : _size * 3 / 2;
    char* new_data = static_cast<char*>(malloc(new_size));
    if (new_data == nullptr) {
        // Keep what was written (the statement is still dispatched) but take nothing more.
        setp(pbase(), pptr());
        pbump(static_cast<int>(used));
        return std::streambuf::traits_type::eof();
    }
    if (used != 0) {
        memcpy(new_data, _data, used);
    }
    free(_data);
    _data = new_data;
    _size = new_size;
    setp(_data, _data + _size);
    pbump(static_cast<int>(used));
    return sputc(static_cast<char>(ch));
}

LogStream::~LogStream() {
    _noflush = false;
    FlushAndReset(this);
}

void noflush(LogStream& stream) {
    stream.DontFlushOnce();
}

std::ostream& operator<<(std::ostream& os, void (*manipulator)(LogStream&)) {
    LogStream* stream = dynamic_cast<LogStream*>(&os);
    if (stream != nullptr) {
        manipulator(*stream);
    }
    return os;
}

LogStream* CreateLogStream(const char* file, int line, LogSeverity severity) {
    const base::ZthreadServices* services = base::GetZthreadServices();
    const uint64_t key = GetStreamKey(services)->key;
    LogStream** table = static_cast<LogStream**>(services->getspecific(key));
    if (table == nullptr) {
        table = new LogStream*[kStreamSlots]();
        services->setspecific(key, table);
    }
    LogStream*& slot = table[StreamSlotOf(severity)];
    if (slot == nullptr) {
        slot = new LogStream;
        slot->SetPosition(file, line, severity);
    } else if (slot->empty()) {
        slot->SetPosition(file, line, severity);
    }
    // A slot with pending text keeps the position of the statement that left it pending.
    return slot;
}

// Kept out of line: the trace of a failed check starts after the frame this function returns
// to (~LogMessage), which it finds by its own return address.
__attribute__((noinline)) void LogStream::FlushWithoutReset() {
    if (empty()) {
        return;
    }
    if (FLAGS_print_stack_on_check && _is_check && _severity == ZLOG_FATAL) {
        base::debug::StackTrace trace;
        size_t count = 0;
        const void* const* addresses = trace.Addresses(&count);
        // Normally the capture, this function and the statement's destructor; instrumented
        // builds may add frames of their own in front.
        size_t skipped = count > 3 ? 3 : 0;
        const void* const return_address = __builtin_return_address(0);
        for (size_t i = 0; i + 1 < count; ++i) {
            if (addresses[i] == return_address) {
                skipped = i + 1;
                break;
            }
        }
        *this << std::endl;
        base::debug::StackTrace(addresses + skipped, count - skipped).OutputToStream(this);
    }
    // Sinks may treat the content as a C string.
    if (sputc('\0') != std::streambuf::traits_type::eof()) {
        pbump(-1);
    } else {
        pbump(-1);
        *pptr() = '\0';
    }
    const base::StringPiece content(pbase(), static_cast<size_t>(pptr() - pbase()));

    bool consumed = false;
    bool try_fallback = true;
    {
        DoublyBufferedLogSink::ScopedPtr sink_pointer;
        if (DoublyBufferedLogSink::GetInstance()->Read(&sink_pointer) == 0 &&
            *sink_pointer != nullptr) {
            LogSink* sink = *sink_pointer;
            consumed = sink->OnLogMessage(_severity, _file, _line, content);
            if (!consumed) {
                // The fallback refused already: asking it twice would print nothing new.
                const FallbackLogSinkGetter getter =
                    fallback_sink_getter.load(std::memory_order_acquire);
                try_fallback = getter == nullptr || getter() != sink;
            }
        }
    }
    if (!consumed && try_fallback) {
        const FallbackLogSinkGetter getter = fallback_sink_getter.load(std::memory_order_acquire);
        LogSink* fallback = getter != nullptr ? getter() : nullptr;
        if (fallback != nullptr) {
            consumed = fallback->OnLogMessage(_severity, _file, _line, content);
        }
    }
    if (!consumed) {
        DefaultLogSink::GetInstance()->OnLogMessage(_severity, _file, _line, content);
    }

    if (FLAGS_crash_on_fatal_log && _severity == ZLOG_FATAL) {
        // Keep the message in a local so that a core dump shows it.
        char message[1024];
        const size_t length = std::min(content.size(), sizeof(message) - 1);
        memcpy(message, content.data(), length);
        message[length] = '\0';
        base::debug::Alias(message);
        if (log_assert_handler == nullptr) {
            base::debug::BreakDebugger();
        }
        log_assert_handler(std::string(content.data(), content.size()));
    }
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : _stream(CreateLogStream(file, line, severity)) {}

LogMessage::LogMessage(const char* file, int line, std::string* result)
    : LogMessage(file, line, ZLOG_FATAL, result) {}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity, std::string* result)
    : _stream(CreateLogStream(file, line, severity)) {
    *_stream << "Check failed: " << *result;
    delete result;
}

LogMessage::~LogMessage() {
    if (_stream == nullptr) {
        return;
    }
    if (_stream->is_noflush()) {
        _stream->clear_noflush();
        return;
    }
    const int saved_errno = errno;
    _stream->FlushWithoutReset();
    _stream->reset();
    _stream->clear();
    errno = saved_errno;
    _stream->clear_check();
}

ErrnoLogMessage::ErrnoLogMessage(const char* file, int line, LogSeverity severity,
                                 SystemErrorCode err)
    : err_(err), log_message_(file, line, severity) {}

ErrnoLogMessage::~ErrnoLogMessage() {
    const int saved_errno = errno;
    stream() << ": " << SystemErrorCodeToString(err_);
    errno = saved_errno;
}

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* names)
    : _stream(new std::ostringstream) {
    if (names == nullptr) {
        _stream->setstate(std::ios_base::badbit);
        return;
    }
    *_stream << names << " (";
}

CheckOpMessageBuilder::~CheckOpMessageBuilder() {
    delete _stream;
}

std::ostream* CheckOpMessageBuilder::ForVar1() {
    return _stream;
}

std::ostream* CheckOpMessageBuilder::ForVar2() {
    *_stream << " vs ";
    return _stream;
}

std::string* CheckOpMessageBuilder::NewString() {
    *_stream << "). ";
    return new std::string(static_cast<std::ostringstream*>(_stream)->str());
}

}  // namespace logging

std::ostream& operator<<(std::ostream& out, const wchar_t* wide) {
    if (wide == nullptr) {
        throw std::logic_error("a null wide string was written to a stream");
    }
    return out << base::WideToUTF8(std::wstring(wide));
}
