#include "common/zvar_monitor.h"

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/objectstore/labelled_metric_sink.h"

namespace tovrafs {

LabelTable g_tovra_latency_labels;
LabelTable g_tovra_counter_labels;
LabelTable g_tovra_window_labels;
LabelTable g_tovra_status_labels;
NameSet g_tovra_counter;
NameSet g_tovra_window;
NameSet g_tovra_latency;
NameSet g_tovra_status;

// Made once and never destroyed, so that a record into them from a thread running at exit is safe.
zvar::LatencyRecorder& recorder_tmp = *new zvar::LatencyRecorder;
zvar::Adder<long>& adder_tmp = *new zvar::Adder<long>;
MinuteWindow& window_tmp = *new MinuteWindow;
zvar::Status<long>& status_tmp = *new zvar::Status<long>;

namespace {

// Feeds the object-store executor's labelled families into the registry.
class ZvarMonitorSink : public LabelledMetricSink {
public:
    void add_to_window(const std::string& name, const std::list<std::string>&,
                       const std::list<std::string>& label_values, int64_t value) override {
        *Singleton<ZvarMonitor>::get()->GetMultiWindow(name, label_values) << value;
    }
    void record_latency(const std::string& name, const std::list<std::string>&,
                        const std::list<std::string>& label_values, int64_t latency_us) override {
        *Singleton<ZvarMonitor>::get()->GetMultiLatencyRecorder(name, label_values) << latency_us;
    }
};

// Creates, exposes and keeps one family per entry; a name already held keeps its family.
template <typename T, typename Map>
void add_families(const LabelTable& table, Map* families) {
    for (const auto& entry : table) {
        if (families->count(entry.first) != 0) {
            continue;  // a second Init keeps the family (exposing it again would clash)
        }
        auto family = std::make_shared<zvar::MultiDimension<T>>(entry.second);
        family->expose(entry.first);  // a refusal leaves the library's message in the log
        families->emplace(entry.first, family);
    }
}

template <typename T, typename Map>
void add_metrics(const NameSet& names, Map* metrics) {
    for (const std::string& name : names) {
        if (metrics->count(name) != 0) {
            continue;
        }
        auto metric = std::make_shared<T>();
        metric->expose(name);
        metrics->emplace(name, metric);
    }
}

template <typename T>
T* find_metric(const std::map<std::string, std::shared_ptr<T>>& metrics, const std::string& name,
               const char* what, T* dummy) {
    auto it = metrics.find(name);
    if (it == metrics.end()) {
        LOG(DEBUG) << what << name;
        return dummy;
    }
    return it->second.get();
}

}  // namespace

ZvarMonitor::~ZvarMonitor() {}

void ZvarMonitor::Init(const LabelTable& latency_labels, const LabelTable& counter_labels,
                       const LabelTable& window_labels, const LabelTable& status_labels,
                       const NameSet& counters, const NameSet& windows,
                       const NameSet& latencies, const NameSet& statuses) {
    google::SetCommandLineOption("mzvar_dump", "true");
    google::SetCommandLineOption("mzvar_dump_format", "common");
    google::SetCommandLineOption("zvar_dump", "true");
    google::SetCommandLineOption("zvar_latency_p1", "50");
    google::SetCommandLineOption("zvar_latency_p2", "90");
    google::SetCommandLineOption("zvar_latency_p3", "99");
    add_families<zvar::LatencyRecorder>(latency_labels, &_latency_multi_recorder_map);
    add_families<zvar::Adder<long>>(counter_labels, &_adder_multi_recorder_map);
    add_families<MinuteWindow>(window_labels, &_window_multi_recorder_map);
    add_families<zvar::Status<long>>(status_labels, &_status_multi_recorder_map);
    add_metrics<zvar::Adder<long>>(counters, &_adder_map);
    add_metrics<zvar::LatencyRecorder>(latencies, &_latency_recorder_map);
    add_metrics<MinuteWindow>(windows, &_window_recorder_map);
    add_metrics<zvar::Status<long>>(statuses, &_status_map);
    _latency_labels = latency_labels;
    _counter_labels = counter_labels;
    _window_labels = window_labels;
    _status_labels = status_labels;
    _inited.store(true);
    set_labelled_metric_sink(std::make_shared<ZvarMonitorSink>());
}

template <typename T>
T* ZvarMonitor::get_multi(const FamilyMap<T>& families, const LabelTable& label_table,
                          const std::string& name, const LabelList& labels, T* dummy) {
    auto family = families.find(name);
    if (family == families.end()) {
        return nullptr;
    }
    auto label_names = label_table.find(name);
    if (label_names == label_table.end() || label_names->second.size() != labels.size()) {
        return nullptr;
    }
    T* metric = family->second->get_stats(labels);
    return metric != nullptr ? metric : dummy;
}

zvar::LatencyRecorder* ZvarMonitor::GetMultiLatencyRecorder(const std::string& latency_recorder,
                                                            const LabelList& labels) {
    if (!_inited.load()) {
        return &recorder_tmp;
    }
    zvar::LatencyRecorder* metric = get_multi(_latency_multi_recorder_map, _latency_labels,
                                              latency_recorder, labels, &recorder_tmp);
    if (metric == nullptr) {
        LOG(DEBUG) << "Fail to get MultiLatencyRecorder " << latency_recorder;
        return &recorder_tmp;
    }
    return metric;
}

zvar::Adder<long>* ZvarMonitor::GetMultiAdder(const std::string& adder, const LabelList& labels) {
    if (!_inited.load()) {
        return &adder_tmp;
    }
    zvar::Adder<long>* metric =
        get_multi(_adder_multi_recorder_map, _counter_labels, adder, labels, &adder_tmp);
    if (metric == nullptr) {
        LOG(DEBUG) << "Fail to get MultiAdder " << adder;
        return &adder_tmp;
    }
    return metric;
}

MinuteWindow* ZvarMonitor::GetMultiWindow(const std::string& window, const LabelList& labels) {
    if (!_inited.load()) {
        return &window_tmp;
    }
    MinuteWindow* metric =
        get_multi(_window_multi_recorder_map, _window_labels, window, labels, &window_tmp);
    if (metric == nullptr) {
        LOG(DEBUG) << "Fail to get MultiWindow " << window << ", label_size:" << labels.size();
        return &window_tmp;
    }
    return metric;
}

zvar::Status<long>* ZvarMonitor::GetMultiStatus(const std::string& status,
                                                const LabelList& labels) {
    if (!_inited.load()) {
        return &status_tmp;
    }
    zvar::Status<long>* metric =
        get_multi(_status_multi_recorder_map, _status_labels, status, labels, &status_tmp);
    if (metric == nullptr) {
        LOG(DEBUG) << "Fail to get MultiStatus " << status << ", label_size:" << labels.size();
        return &status_tmp;
    }
    return metric;
}

zvar::LatencyRecorder* ZvarMonitor::GetLatencyRecorder(const std::string& latency_recorder) {
    if (!_inited.load()) {
        return &recorder_tmp;
    }
    return find_metric(_latency_recorder_map, latency_recorder, "Fail to get LatencyRecorder ",
                       &recorder_tmp);
}

zvar::Adder<long>* ZvarMonitor::GetAdder(const std::string& adder) {
    if (!_inited.load()) {
        return &adder_tmp;
    }
    return find_metric(_adder_map, adder, "Fail to get Adder  ", &adder_tmp);
}

MinuteWindow* ZvarMonitor::GetWindow(const std::string& window) {
    if (!_inited.load()) {
        return &window_tmp;
    }
    return find_metric(_window_recorder_map, window, "Fail to get Window ", &window_tmp);
}

zvar::Status<long>* ZvarMonitor::GetStatus(const std::string& status) {
    if (!_inited.load()) {
        return &status_tmp;
    }
    return find_metric(_status_map, status, "Fail to get Status ", &status_tmp);
}

}  // namespace tovrafs
