// Process handles in their POSIX form: a handle is the process id, opening one always succeeds
// and closing does nothing.

#pragma once

#include <sys/types.h>

namespace base {

typedef pid_t ProcessHandle;
typedef pid_t ProcessId;

ProcessId GetCurrentProcId();
ProcessHandle GetCurrentProcessHandle();
// *handle = pid; true. The access mask is ignored.
bool OpenProcessHandle(ProcessId pid, ProcessHandle* handle);
bool OpenPrivilegedProcessHandle(ProcessId pid, ProcessHandle* handle);
bool OpenProcessHandleWithAccess(ProcessId pid, unsigned int access_flags, ProcessHandle* handle);
void CloseProcessHandle(ProcessHandle process);
ProcessId GetProcId(ProcessHandle process);

}  // namespace base
