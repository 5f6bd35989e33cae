#include "common/objectstore/labelled_metric_sink.h"

#include <atomic>

namespace tovrafs {

namespace {

std::shared_ptr<LabelledMetricSink> g_sink;

}  // namespace

void set_labelled_metric_sink(std::shared_ptr<LabelledMetricSink> sink) {
    std::atomic_store(&g_sink, std::move(sink));
}

std::shared_ptr<LabelledMetricSink> labelled_metric_sink() { return std::atomic_load(&g_sink); }

}  // namespace tovrafs
