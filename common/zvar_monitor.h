// ZvarMonitor: the process's registry of labelled metric families (one metric per combination of
// label values, such as a latency recorder per result code) and of a few unlabelled metrics, all
// named in configuration tables given once to Init at start-up.
//
//   auto* monitor = Singleton<ZvarMonitor>::get();
//   monitor->Init(g_tovra_latency_labels, g_tovra_counter_labels, g_tovra_window_labels,
//                 g_tovra_status_labels, g_tovra_counter, g_tovra_window, g_tovra_latency,
//                 g_tovra_status);
//   *monitor->GetMultiLatencyRecorder("tovrafs_client_read", {"0", "cache"}) << latency_us;
//
// Lookups never fail towards the caller: before Init, for a name not registered for that kind or
// with the wrong number of label values they hand out a process-wide dummy of the kind, which
// takes every update and is shown nowhere. Returned pointers stay valid for the process's life.
// Accessors may run from any thread at any time without a lock of the registry; Init runs once,
// before the accessors can see the maps.

#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/memory/singleton.h"
#include "zvar/latency_recorder.h"
#include "zvar/multi_dimension.h"
#include "zvar/reducer.h"
#include "zvar/status.h"
#include "zvar/window_ex.h"

namespace tovrafs {

typedef std::list<std::string> LabelList;
typedef std::map<std::string, LabelList> LabelTable;
typedef std::set<std::string> NameSet;
typedef zvar::WindowEx<zvar::Adder<long>, 60> MinuteWindow;

// The process's configuration: labelled families by kind (name to label names) and unlabelled
// metrics by kind, filled by the process's metric set-up before it calls Init.
extern LabelTable g_tovra_latency_labels;
extern LabelTable g_tovra_counter_labels;
extern LabelTable g_tovra_window_labels;
extern LabelTable g_tovra_status_labels;
extern NameSet g_tovra_counter;
extern NameSet g_tovra_window;
extern NameSet g_tovra_latency;
extern NameSet g_tovra_status;

// The dummies: never exposed, never destroyed.
extern zvar::LatencyRecorder& recorder_tmp;
extern zvar::Adder<long>& adder_tmp;
extern MinuteWindow& window_tmp;
extern zvar::Status<long>& status_tmp;

class ZvarMonitor {
public:
    virtual ~ZvarMonitor();

    // Turns on the plain and labelled metric dumps (with the 50th, 90th and 99th percentiles for
    // every latency recorder of the process), creates and exposes every configured metric (a
    // name already held keeps its metric), copies the label tables and marks the registry ready.
    // Also routes the object-store executor's labelled metrics here.
    void Init(const LabelTable& latency_labels, const LabelTable& counter_labels,
              const LabelTable& window_labels, const LabelTable& status_labels,
              const NameSet& counters, const NameSet& windows, const NameSet& latencies,
              const NameSet& statuses);

    // The metric of the family for these label values (in the order of its label names).
    zvar::LatencyRecorder* GetMultiLatencyRecorder(const std::string& latency_recorder,
                                                   const LabelList& labels);
    zvar::Adder<long>* GetMultiAdder(const std::string& adder, const LabelList& labels);
    MinuteWindow* GetMultiWindow(const std::string& window, const LabelList& labels);
    zvar::Status<long>* GetMultiStatus(const std::string& status, const LabelList& labels);

    // Unlabelled metrics by name.
    zvar::LatencyRecorder* GetLatencyRecorder(const std::string& latency_recorder);
    zvar::Adder<long>* GetAdder(const std::string& adder);
    MinuteWindow* GetWindow(const std::string& window);
    zvar::Status<long>* GetStatus(const std::string& status);

    bool is_inited() const { return _inited.load(); }

private:
    template <typename T>
    using FamilyMap = std::map<std::string, std::shared_ptr<zvar::MultiDimension<T>>>;
    template <typename T>
    using MetricMap = std::map<std::string, std::shared_ptr<T>>;

    friend struct DefaultSingletonTraits<ZvarMonitor>;
    ZvarMonitor() = default;

    template <typename T>
    T* get_multi(const FamilyMap<T>& families, const LabelTable& label_table,
                 const std::string& name, const LabelList& labels, T* dummy);

    FamilyMap<zvar::LatencyRecorder> _latency_multi_recorder_map;
    FamilyMap<zvar::Adder<long>> _adder_multi_recorder_map;
    FamilyMap<zvar::Status<long>> _status_multi_recorder_map;
    FamilyMap<MinuteWindow> _window_multi_recorder_map;
    MetricMap<zvar::Adder<long>> _adder_map;
    MetricMap<zvar::LatencyRecorder> _latency_recorder_map;
    MetricMap<MinuteWindow> _window_recorder_map;
    MetricMap<zvar::Status<long>> _status_map;
    LabelTable _latency_labels;
    LabelTable _counter_labels;
    LabelTable _window_labels;
    LabelTable _status_labels;
    std::atomic<bool> _inited{false};
};

}  // namespace tovrafs
