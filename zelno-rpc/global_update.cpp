#include "zelno-rpc/global_update.h"

#include <malloc.h>

#include <memory>
#include <mutex>
#include <vector>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/debug/leak_annotations.h"
#include "base/iobuf.h"
#include "base/logging.h"
#include "zelno-rpc/details/tcmalloc_extension.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/socket_map.h"
#include "zelno-rpc/version_report.h"
#include "zthread/types.h"
#include "zthread/zthread.h"
#include "zvar/passive_status.h"
#include "zvar/window.h"

namespace zelno {
namespace rpc {

DEFINE_int32(free_memory_to_system_interval, 0,
             "Try to return free memory to system every so many seconds, values <= 0 disables "
             "this feature");
const bool free_memory_interval_validator_registered =
    RegisterFlagValidatorOrDie(&FLAGS_free_memory_to_system_interval, PassValidate);
DEFINE_int32(dummy_server_port, -1, "dummy server port");

namespace {

// Keeps a pad so that the next allocations do not go straight back to the system.
const size_t MALLOC_TRIM_PAD_BYTES = 10 * 1024 * 1024;

int64_t GetIOBufBlockCount(void*) { return base::IOBuf::block_count(); }
int64_t GetIOBufBlockCountHitTLSThreshold(void*) {
    return base::IOBuf::block_count_hit_tls_threshold();
}
int64_t GetIOBufNewBigViewCount(void*) { return base::IOBuf::new_bigview_count(); }
int64_t GetIOBufBlockMemory(void*) { return base::IOBuf::block_memory(); }
int32_t GetRunningServerCount(void*) { return RunningServerCount(); }

void ReleaseFreeMemory() {
    if (!ReleaseTcmallocFreeMemory()) {
        malloc_trim(MALLOC_TRIM_PAD_BYTES);
    }
}

void UpdateConnectionStatistics() {
    std::vector<SocketId> ids;
    SocketMapList(&ids);
    const int64_t now_ms = base::cpuwide_time_ms();
    for (SocketId id : ids) {
        SocketUniquePtr socket;
        if (Socket::Address(id, &socket) == 0) {
            socket->UpdateStatsEverySecond(now_ms);
        }
    }
}

struct GlobalVariables {
    zvar::PassiveStatus<int64_t> block_count{"iobuf_block_count", GetIOBufBlockCount, nullptr};
    zvar::PassiveStatus<int64_t> block_count_hit_tls_threshold{
        "iobuf_block_count_hit_tls_threshold", GetIOBufBlockCountHitTLSThreshold, nullptr};
    zvar::PassiveStatus<int64_t> new_bigview_count{GetIOBufNewBigViewCount, nullptr};
    zvar::PerSecond<zvar::PassiveStatus<int64_t>> new_bigview_second{"iobuf_newbigview_second",
                                                                     &new_bigview_count};
    zvar::PassiveStatus<int64_t> block_memory{"iobuf_block_memory", GetIOBufBlockMemory, nullptr};
    zvar::PassiveStatus<int32_t> running_server_count{"rpc_server_count", GetRunningServerCount,
                                                      nullptr};
};

void* GlobalUpdate(void*) {
    // Exposed for the life of the task; hidden when it ends. Held on the heap and marked: the
    // task's stack is not scanned by the leak checker, so the names would look leaked.
    std::unique_ptr<GlobalVariables> variables(new GlobalVariables);
    base::debug::AnnotateLeakingObject(variables.get());

    const int64_t cycle_us = 1000000;
    int64_t last_cycle_start_us = base::gettimeofday_us();
    int64_t last_release_us = last_cycle_start_us;
    int late_cycles = 0;
    while (true) {
        const int64_t sleep_us = last_cycle_start_us + cycle_us - base::gettimeofday_us();
        if (sleep_us > 0) {
            if (zthread_usleep(sleep_us) != 0) {
                PLOG_IF(ERROR, errno != ESTOP) << "Fail to sleep";
                return nullptr;
            }
            late_cycles = 0;
        } else if (++late_cycles >= 2) {
            LOG(WARNING) << "GlobalUpdate is too busy!";
            late_cycles = 0;
        }
        last_cycle_start_us = base::gettimeofday_us();

        TrackMe();

        const int32_t port = FLAGS_dummy_server_port;
        if (port >= 0 && !IsDummyServerRunning() && RunningServerCount() == 0) {
            StartDummyServerAt(port);
        }

        UpdateConnectionStatistics();

        const int32_t interval_s = FLAGS_free_memory_to_system_interval;
        if (interval_s > 0 && last_cycle_start_us - last_release_us >= interval_s * 1000000L) {
            ReleaseFreeMemory();
            last_release_us = last_cycle_start_us;
        }
    }
}

}  // namespace

int StartGlobalUpdate() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        zthread_t tid;
        result = zthread_start_background(&tid, nullptr, GlobalUpdate, nullptr);
    });
    return result;
}

}  // namespace rpc
}  // namespace zelno
