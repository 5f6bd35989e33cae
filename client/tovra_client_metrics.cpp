#include "client/tovra_client_metrics.h"

#include "zvar/recorder.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

namespace tovrafs {

namespace {

struct DataPathMetrics {
    zvar::Adder<int64_t> read_bytes_count{"tovrafs_client", "read_bytes_count"};
    zvar::PerSecond<zvar::Adder<int64_t>> read_bytes{"tovrafs_client", "read_bytes",
                                                     &read_bytes_count};
    zvar::Adder<int64_t> write_bytes_count{"tovrafs_client", "write_bytes_count"};
    zvar::PerSecond<zvar::Adder<int64_t>> write_bytes{"tovrafs_client", "write_bytes",
                                                      &write_bytes_count};
    zvar::IntRecorder write_avg_size{"tovrafs_client", "write_avg_size"};
    zvar::Window<zvar::IntRecorder> write_avg_size_minute{"tovrafs_client",
                                                          "write_avg_size_minute",
                                                          &write_avg_size, 60};
    zvar::IntRecorder read_avg_size{"tovrafs_client", "read_avg_size"};
    zvar::Window<zvar::IntRecorder> read_avg_size_minute{"tovrafs_client", "read_avg_size_minute",
                                                         &read_avg_size, 60};
    zvar::Adder<int64_t> async_close_fail_count{"tovrafs_client", "async_close_fail_count"};
};

// Made at first use and never destroyed: background closes may still record while the process
// exits.
DataPathMetrics& metrics() {
    static DataPathMetrics* instance = new DataPathMetrics;
    return *instance;
}

// Exposes the variables at program start, as the metric dump expects them to exist from the start.
const bool metrics_exposed = (metrics(), true);

}  // namespace

void record_read_bytes(int64_t bytes_returned) {
    metrics().read_bytes_count << bytes_returned;
    metrics().read_avg_size << bytes_returned;
}

void record_write_bytes(int64_t bytes_written) {
    metrics().write_bytes_count << bytes_written;
    metrics().write_avg_size << bytes_written;
}

void record_async_close_failure() { metrics().async_close_fail_count << 1; }

int64_t read_bytes_count() { return metrics().read_bytes_count.get_value(); }
int64_t write_bytes_count() { return metrics().write_bytes_count.get_value(); }
int64_t async_close_failure_count() { return metrics().async_close_fail_count.get_value(); }

}  // namespace tovrafs
