#include "base/debug/stack_trace.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <vector>

#include "base/debug/debugger.h"
#include "base/debug/proc_maps.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "base/third_party/symbolize/symbolize.h"

namespace base {
namespace debug {
namespace {

// Set once the crash handler runs; read by debuggers looking at a core.
volatile int in_signal_handler = 0;

class BacktraceOutputHandler {
public:
    virtual void HandleOutput(const char* text) = 0;

protected:
    virtual ~BacktraceOutputHandler() {}
};

class PrintBacktraceOutputHandler : public BacktraceOutputHandler {
public:
    void HandleOutput(const char* text) override {
        const size_t length = strlen(text);
        size_t written = 0;
        while (written < length) {
            const ssize_t rc = write(STDERR_FILENO, text + written, length - written);
            if (rc < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            written += static_cast<size_t>(rc);
        }
    }
};

class StreamBacktraceOutputHandler : public BacktraceOutputHandler {
public:
    explicit StreamBacktraceOutputHandler(std::ostream* os) : os_(os) {}
    void HandleOutput(const char* text) override {
        if (text == nullptr) {
            os_->setstate(std::ios_base::badbit);
            return;
        }
        *os_ << text;
    }

private:
    std::ostream* os_;
};

class CustomPrinterBacktraceOutputHandler : public BacktraceOutputHandler {
public:
    CustomPrinterBacktraceOutputHandler(void (*printer)(void*, const char*), void* args)
        : printer_(printer), args_(args) {}
    void HandleOutput(const char* text) override { printer_(args_, text); }

private:
    void (*printer_)(void*, const char*);
    void* args_;
};

void OutputPointer(const void* pointer, BacktraceOutputHandler* handler) {
    char buf[17] = {'\0'};
    handler->HandleOutput("0x");
    internal::itoa_r(static_cast<long>(reinterpret_cast<uintptr_t>(pointer)), buf, sizeof(buf), 16,
                     12);
    handler->HandleOutput(buf);
}

void ProcessBacktrace(const void* const* trace, size_t count, BacktraceOutputHandler* handler) {
    for (size_t i = 0; i < count; ++i) {
        char number[30] = {'\0'};
        handler->HandleOutput("#");
        internal::itoa_r(static_cast<long>(i), number, sizeof(number), 10, 1);
        handler->HandleOutput(number);
        handler->HandleOutput(" ");
        OutputPointer(trace[i], handler);
        handler->HandleOutput(" ");
        // A return address points after the call; one byte back is inside the calling
        // instruction, so a call at the very end of a function names that function.
        char symbol[1024] = {'\0'};
        void* address = static_cast<char*>(const_cast<void*>(trace[i])) - 1;
        if (google::Symbolize(address, symbol, sizeof(symbol))) {
            handler->HandleOutput(symbol);
        } else {
            handler->HandleOutput("<unknown>");
        }
        handler->HandleOutput("\n");
    }
}

void WriteToStderr(const char* text) {
    PrintBacktraceOutputHandler().HandleOutput(text);
}

const char* SignalCodeName(int signal, int code) {
    switch (signal) {
    case SIGBUS:
        switch (code) {
        case 1: return " BUS_ADRALN ";
        case 2: return " BUS_ADRERR ";
        case 3: return " BUS_OBJERR ";
        }
        break;
    case SIGFPE:
        switch (code) {
        case 1: return " FPE_INTDIV ";
        case 2: return " FPE_INTOVF ";
        case 3: return " FPE_FLTDIV ";
        case 4: return " FPE_FLTOVF ";
        case 5: return " FPE_FLTUND ";
        case 6: return " FPE_FLTRES ";
        case 7: return " FPE_FLTINV ";
        case 8: return " FPE_FLTSUB ";
        }
        break;
    case SIGILL:
        switch (code) {
        case 2: return " ILL_ILLOPN ";
        case 3: return " ILL_ILLADR ";
        case 4: return " ILL_ILLTRP ";
        case 5: return " ILL_PRVOPC ";
        case 6: return " ILL_PRVREG ";
        case 7: return " ILL_COPROC ";
        case 8: return " ILL_BADSTK ";
        }
        break;
    case SIGSEGV:
        switch (code) {
        case 1: return " SEGV_MAPERR ";
        case 2: return " SEGV_ACCERR ";
        }
        break;
    }
    return " <unknown> ";
}

void StackDumpSignalHandler(int signal, siginfo_t* info, void* void_context) {
    // Only write() and itoa_r below: the heap or stdio may be what broke.
    in_signal_handler = 1;
    if (BeingDebugged()) {
        BreakDebugger();
    }

    char buf[1024] = "Received signal ";
    size_t length = strlen(buf);
    internal::itoa_r(signal, buf + length, sizeof(buf) - length, 10, 0);
    WriteToStderr(buf);
    if (signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGSEGV) {
        WriteToStderr(SignalCodeName(signal, info->si_code));
        internal::itoa_r(static_cast<long>(reinterpret_cast<uintptr_t>(info->si_addr)), buf,
                         sizeof(buf), 16, 12);
        WriteToStderr(buf);
    }
    WriteToStderr("\n");

    StackTrace().Print();

#if defined(__x86_64__)
    static const char* const kRegisterLabels[] = {
        "  r8: ", "  r9: ", " r10: ", " r11: ", " r12: ", " r13: ", " r14: ", " r15: ",
        "  di: ", "  si: ", "  bp: ", "  bx: ", "  dx: ", "  ax: ", "  cx: ", "  sp: ",
        "  ip: ", " efl: ", " cgf: ", " erf: ", " trp: ", " msk: ", " cr2: ",
    };
    const size_t register_count = sizeof(kRegisterLabels) / sizeof(kRegisterLabels[0]);
    const ucontext_t* context = static_cast<const ucontext_t*>(void_context);
    for (size_t i = 0; i < register_count; ++i) {
        WriteToStderr(kRegisterLabels[i]);
        internal::itoa_r(static_cast<long>(context->uc_mcontext.gregs[i]), buf, sizeof(buf), 16,
                         16);
        WriteToStderr(buf);
        if ((i + 1) % 4 == 0 || i + 1 == register_count) {
            WriteToStderr("\n");
        }
    }
#endif
    _exit(1);
}

// Symbol lookups from a cached copy of the process map, for processes that may not be able to
// open /proc/self/maps when they crash. Created by EnableInProcessStackDumpingForSandbox.
class SandboxSymbolizeHelper {
public:
    static SandboxSymbolizeHelper* GetInstance() { return Singleton<SandboxSymbolizeHelper>::get(); }

private:
    friend struct DefaultSingletonTraits<SandboxSymbolizeHelper>;

    SandboxSymbolizeHelper() : is_initialized_(false) {
        if (CacheMemoryRegions()) {
            // The callback reads the regions through this pointer rather than through
            // GetInstance(), which would spin inside a signal handler until construction ends.
            instance_ = this;
            google::InstallSymbolizeOpenObjectFileCallback(&OpenObjectFileContainingPc);
        }
    }

    ~SandboxSymbolizeHelper() {
        if (is_initialized_) {
            google::InstallSymbolizeOpenObjectFileCallback(nullptr);
            instance_ = nullptr;
        }
    }

    // Runs inside signal handlers: reads regions_ without locking and allocates nothing. Returns
    // -1 always (no descriptor); the path lets Symbolize print "(path+0xoffset)".
    static int OpenObjectFileContainingPc(uint64_t pc, uint64_t& start_address,
                                          uint64_t& base_address, char* file_path,
                                          int file_path_size) {
        const SandboxSymbolizeHelper* helper = instance_;
        if (helper == nullptr) {
            return -1;
        }
        const std::vector<MappedMemoryRegion>& regions = helper->regions_;
        for (size_t i = 0; i < regions.size(); ++i) {
            const MappedMemoryRegion& region = regions[i];
            if (region.start <= pc && pc < region.end) {
                start_address = region.start;
                base_address = (i == 0 ? 0 : region.start) - region.offset;
                if (file_path != nullptr && file_path_size > 0) {
                    strncpy(file_path, region.path.c_str(), static_cast<size_t>(file_path_size));
                    file_path[file_path_size - 1] = '\0';
                }
                break;
            }
        }
        return -1;
    }

    bool CacheMemoryRegions() {
        std::string contents;
        if (!ReadProcMaps(&contents)) {
            LOG(ERROR) << "Failed to read /proc/self/maps";
            return false;
        }
        if (!ParseProcMaps(contents, &regions_)) {
            LOG(ERROR) << "Failed to parse the contents of /proc/self/maps";
            return false;
        }
        is_initialized_ = true;
        return true;
    }

    static SandboxSymbolizeHelper* instance_;

    bool is_initialized_;
    std::vector<MappedMemoryRegion> regions_;
};

SandboxSymbolizeHelper* SandboxSymbolizeHelper::instance_ = nullptr;

}  // namespace

StackTrace::StackTrace() {
    const int count = backtrace(const_cast<void**>(trace_), static_cast<int>(kMaxTraces));
    count_ = count > 0 ? static_cast<size_t>(count) : 0;
}

StackTrace::StackTrace(const void* const* trace, size_t count) {
    count_ = std::min(count, kMaxTraces);
    if (count_ != 0) {
        memcpy(trace_, trace, count_ * sizeof(trace[0]));
    }
}

const void* const* StackTrace::Addresses(size_t* count) const {
    *count = count_;
    return count_ != 0 ? trace_ : nullptr;
}

void StackTrace::Print() const {
    PrintBacktraceOutputHandler handler;
    ProcessBacktrace(trace_, count_, &handler);
}

void StackTrace::OutputToStream(std::ostream* os) const {
    StreamBacktraceOutputHandler handler(os);
    ProcessBacktrace(trace_, count_, &handler);
}

void StackTrace::OutputToCustomPrinter(void (*printer)(void*, const char*), void* args) const {
    CustomPrinterBacktraceOutputHandler handler(printer, args);
    ProcessBacktrace(trace_, count_, &handler);
}

std::string StackTrace::ToString() const {
    std::ostringstream stream;
    OutputToStream(&stream);
    return stream.str();
}

bool EnableInProcessStackDumping() {
    // A peer that closes a socket must not end the process.
    bool success = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_flags = SA_RESETHAND | SA_SIGINFO;
    action.sa_sigaction = &StackDumpSignalHandler;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) {
        success &= sigaction(signal_number, &action, nullptr) == 0;
    }
    return success;
}

bool EnableInProcessStackDumpingForSandbox() {
    SandboxSymbolizeHelper::GetInstance();
    return EnableInProcessStackDumping();
}

namespace internal {

char* itoa_r(long value, char* buf, size_t size, int base, size_t padding) {
    // n counts the bytes used so far, the NUL included.
    size_t n = 1;
    if (n > size) {
        return nullptr;
    }
    if (base < 2 || base > 16) {
        buf[0] = '\0';
        return nullptr;
    }
    char* start = buf;
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0 && base == 10) {
        magnitude = 0 - magnitude;
        if (++n > size) {
            buf[0] = '\0';
            return nullptr;
        }
        *start++ = '-';
    }
    char* ptr = start;
    do {
        if (++n > size) {
            buf[0] = '\0';
            return nullptr;
        }
        *ptr++ = "0123456789abcdef"[magnitude % static_cast<uint64_t>(base)];
        magnitude /= static_cast<uint64_t>(base);
        if (padding > 0) {
            --padding;
        }
    } while (magnitude > 0 || padding > 0);
    *ptr = '\0';
    // The digits were written least significant first.
    while (--ptr > start) {
        const char ch = *ptr;
        *ptr = *start;
        *start++ = ch;
    }
    return buf;
}

}  // namespace internal

}  // namespace debug
}  // namespace base
