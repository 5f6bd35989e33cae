// The process-wide metrics of the socket layer, made by the first socket and never destroyed, so
// they stay exposed until the process ends: "rpc_socket_count", "rpc_channel_connection_count",
// "rpc_event_thread_second", "rpc_health_check_count", "rpc_keepwrite_second",
// "rpc_waitepollout_count" and "rpc_waitepollout_second".

#pragma once

#include <stdint.h>

#include "zvar/reducer.h"
#include "zvar/window.h"

namespace zelno {
namespace rpc {

struct SocketVarsCollector {
    SocketVarsCollector();

    zvar::Adder<int64_t> nsocket;
    zvar::Adder<int64_t> channel_conn;
    zvar::Adder<int> neventthread;
    zvar::PerSecond<zvar::Adder<int>> neventthread_second;
    zvar::Adder<int64_t> nhealthcheck;
    zvar::Adder<int64_t> nkeepwrite;
    zvar::PerSecond<zvar::Adder<int64_t>> nkeepwrite_second;
    zvar::Adder<int64_t> nwaitepollout;
    zvar::PerSecond<zvar::Adder<int64_t>> nwaitepollout_second;
};

// The collector; made on first use, under a once-only guard.
SocketVarsCollector* GetSocketVars();

}  // namespace rpc
}  // namespace zelno
