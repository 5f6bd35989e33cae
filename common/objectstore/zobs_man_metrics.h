// The executor's own metric variables, exposed as "zobs_man_<name>" when the executor is made and
// fed by its handlers. Every variable is thread-safe and never blocks.

#pragma once

#include <stdint.h>

#include "zvar/latency_recorder.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

namespace tovrafs {

// One operation group: its counter (bytes or calls) with a 60-second window, its latency, the
// calls at the store now, its failures with a 60-second window and their latency.
struct ZobsOpMetrics {
    // count_name "get_bytes" gives "zobs_man_get_bytes" and "zobs_man_get_bytes_minute"; the
    // failure names likewise.
    ZobsOpMetrics(const char* count_name, const char* latency_name, const char* running_name,
                  const char* fail_name, const char* fail_latency_name);

    // Counts one finished call: on success count += amount and the latency, on failure one more
    // failure and the failure latency.
    void record(bool is_success, int64_t amount, int64_t time_used_us);

    zvar::Adder<int64_t> count;
    zvar::Window<zvar::Adder<int64_t>> count_minute;
    zvar::LatencyRecorder latency_us;
    zvar::Adder<int64_t> running;
    zvar::Adder<int64_t> fail_count;
    zvar::Window<zvar::Adder<int64_t>> fail_count_minute;
    zvar::LatencyRecorder fail_latency_us;
};

struct ZOBSManMetrics {
    ZOBSManMetrics();

    ZobsOpMetrics get;
    ZobsOpMetrics put;
    ZobsOpMetrics append;
    ZobsOpMetrics remove;
    ZobsOpMetrics copy;
    ZobsOpMetrics head;
    ZobsOpMetrics rename;
    ZobsOpMetrics get_symlink;
    ZobsOpMetrics put_symlink;
    ZobsOpMetrics init_multipart;
    ZobsOpMetrics complete_multipart;
    ZobsOpMetrics abort_multipart;
    ZobsOpMetrics upload_part;
    ZobsOpMetrics copy_part;
    zvar::LatencyRecorder list_parts_latency_us;
    zvar::LatencyRecorder list_parts_fail_latency_us;
    ZobsOpMetrics bucket_stats;
};

}  // namespace tovrafs
