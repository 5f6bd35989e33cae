// The labelled metric families the executor's handlers feed ("zobs_man_ns_get_minute" and its
// kin, labelled "ret_code" and "nsid"): a seam over the process's labelled metric registry.
//
// The registry installs its sink once at start; tests install a recording one. Without a sink the
// values are dropped. A sink must be thread-safe and must never block.

#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <string>

namespace tovrafs {

class LabelledMetricSink {
public:
    virtual ~LabelledMetricSink() {}
    // Adds value to the 60-second window family name under label_values (one per label name).
    virtual void add_to_window(const std::string& name, const std::list<std::string>& label_names,
                               const std::list<std::string>& label_values, int64_t value) = 0;
    // Records a latency in microseconds into the latency-recorder family name.
    virtual void record_latency(const std::string& name, const std::list<std::string>& label_names,
                                const std::list<std::string>& label_values, int64_t latency_us) = 0;
};

// Installs the process's sink, replacing any earlier one. Thread-safe.
void set_labelled_metric_sink(std::shared_ptr<LabelledMetricSink> sink);
// The installed sink, or null.
std::shared_ptr<LabelledMetricSink> labelled_metric_sink();

}  // namespace tovrafs
