#include "base/process_handle.h"

#include <unistd.h>

namespace base {

ProcessId GetCurrentProcId() { return getpid(); }

ProcessHandle GetCurrentProcessHandle() { return GetCurrentProcId(); }

bool OpenProcessHandle(ProcessId pid, ProcessHandle* handle) {
    *handle = pid;
    return true;
}

bool OpenPrivilegedProcessHandle(ProcessId pid, ProcessHandle* handle) {
    return OpenProcessHandle(pid, handle);
}

bool OpenProcessHandleWithAccess(ProcessId pid, unsigned int, ProcessHandle* handle) {
    return OpenProcessHandle(pid, handle);
}

void CloseProcessHandle(ProcessHandle) {}

ProcessId GetProcId(ProcessHandle process) { return process; }

}  // namespace base
