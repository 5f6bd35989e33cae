// zelno::rpc::MethodStatus: the statistics and the concurrency limit of one method of a server.
// The registry creates one per method (aligned on a cache line) and deletes it with the entry that
// owns it; its metric variables are exposed by the server's derived-metrics thread and hidden by
// the destructor.
//
// OnRequested, OnResponded and OnError run concurrently from every worker thread: each costs one
// atomic addition plus lock-free recorder updates and allocates nothing (except the first use of
// a tag value in the per-tag recorders). Every call that went through OnRequested, admitted or
// refused, must be closed by exactly one OnResponded or OnError.

#pragma once

#include <stdint.h>

#include <atomic>
#include <ostream>

#include <gflags/gflags_declare.h>

#include "base/strings/string_piece.h"
#include "zelno-rpc/describable.h"
#include "zvar/latency_recorder.h"
#include "zvar/passive_status.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

namespace zelno {
namespace rpc {

// The propagated tag whose value keys the per-tag latency statistics; empty: none.
DECLARE_string(propagated_tag_stats_key);

class Context;

class alignas(64) MethodStatus : public Describable {
public:
    MethodStatus();
    ~MethodStatus() override;

    // Counts the call as in progress; false when the limit (above 0) was already reached. A
    // refused call stays counted until its OnResponded/OnError.
    bool OnRequested() {
        const int32_t before = _nprocessing.fetch_add(1, std::memory_order_relaxed);
        const int32_t limit = _max_concurrency;
        return limit <= 0 || before < limit;
    }
    // Accounts one answered call: an error, or the latency (microseconds) of a success.
    void OnResponded(bool success, int64_t latency_us);
    // As above, and records the latency under the value of the tag named by
    // propagated_tag_stats_key when context carries it (also for a failed call).
    void OnResponded(bool success, int64_t latency_us, const Context* context);
    // Accounts one call that failed without a latency.
    void OnError();

    // Exposes "<prefix>_processing", "<prefix>_error", "<prefix>_error_qps" and the latency
    // recorder under prefix. 0, or -1 at the first failure (the rest stay unexposed).
    int Expose(const base::StringPiece& prefix);

    // Twelve items ("count: " ... "processing: "), as text lines or as HTML paragraphs.
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    int max_concurrency() const { return _max_concurrency; }
    // Written without synchronisation by the registry's MaxConcurrencyOf; each call reads it once.
    int& max_concurrency() { return _max_concurrency; }

    int32_t nprocessing() const { return _nprocessing.load(std::memory_order_relaxed); }
    int64_t nerror() const { return _nerror.get_value(); }
    const zvar::LatencyRecorder& latency_recorder() const { return _latency_rec; }

    // Process-wide totals of every method of every server.
    static zvar::LatencyRecorder& all_latency_recorder();
    static int64_t all_error_count();
    // Calls recorded under a tag value (0 when the value never appeared).
    static int64_t tag_latency_count(const std::string& tag_value);
    // Number of tag values that have a recorder.
    static size_t tag_latency_size();

    static int32_t cast_nprocessing(void* arg);

private:
    MethodStatus(const MethodStatus&) = delete;
    MethodStatus& operator=(const MethodStatus&) = delete;

    int _max_concurrency;
    zvar::Adder<int64_t> _nerror;
    zvar::PerSecond<zvar::Adder<int64_t>> _nerror_per_second;
    zvar::LatencyRecorder _latency_rec;
    zvar::PassiveStatus<int32_t> _nprocessing_zvar;
    std::atomic<int32_t> _nprocessing;
};

}  // namespace rpc
}  // namespace zelno
