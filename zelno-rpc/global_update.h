// The framework's once-a-second background task, started once per process by the global
// initialisation. It publishes the IOBuf and server-count metric variables and, every second,
// lets the version report run, starts the built-in-services server when -dummy_server_port asks
// for one, refreshes the per-second statistics of every client connection and, when
// -free_memory_to_system_interval is above 0, hands free heap memory back to the system.
//
// The built-in-services server is started from the flag only: no file in the working directory
// starts it. It binds -dummy_server_ip (127.0.0.1 by default).

#pragma once

#include <gflags/gflags_declare.h>

namespace zelno {
namespace rpc {

DECLARE_int32(free_memory_to_system_interval);
DECLARE_int32(dummy_server_port);

// Starts the task in a background zthread once per process; later calls do nothing. Returns 0,
// or the error of the zthread start.
int StartGlobalUpdate();

}  // namespace rpc
}  // namespace zelno
