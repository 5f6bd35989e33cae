#include "zelno-rpc/details/method_status.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gflags/gflags.h>

#include "zelno-rpc/context.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zvar/vector.h"

namespace zelno {
namespace rpc {

DEFINE_string(propagated_tag_stats_key, "", "as the key to stat qps, latency for propagated tag");

namespace {
bool AnyTagKey(const char*, const std::string&) { return true; }
const bool s_tag_key_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_propagated_tag_stats_key, AnyTagKey);
}  // namespace

namespace {

// Created at first use and never destroyed: methods of servers torn down at exit still record.
struct AllMethods {
    AllMethods() : latency("dazarododurod_", "all_rpc_server") {
        error.expose_as("dazarododurod_", "all_rpc_server_error");
    }
    zvar::LatencyRecorder latency;
    zvar::Adder<int64_t> error;
};

AllMethods* all_methods() {
    static AllMethods* const instance = new AllMethods;
    return instance;
}

// Latencies by the value of one propagated tag, each value's recorder exposed under
// "all_server_tag_<value>" when it is first seen.
class TagLatencyRecorders {
public:
    zvar::LatencyRecorder* Get(const std::string& value) {
        std::lock_guard<std::mutex> guard(_mutex);
        std::unique_ptr<zvar::LatencyRecorder>& slot = _recorders[value];
        if (slot == nullptr) {
            slot.reset(new zvar::LatencyRecorder);
            slot->expose("all_server_tag", value);
        }
        return slot.get();
    }
    int64_t Count(const std::string& value) {
        std::lock_guard<std::mutex> guard(_mutex);
        auto it = _recorders.find(value);
        return it == _recorders.end() ? 0 : it->second->count();
    }
    size_t Size() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _recorders.size();
    }

private:
    std::mutex _mutex;
    std::map<std::string, std::unique_ptr<zvar::LatencyRecorder>> _recorders;
};

TagLatencyRecorders* tag_latency() {
    static TagLatencyRecorders* const instance = new TagLatencyRecorders;
    return instance;
}

// Makes the totals exist (and be exposed) from program start, as a reader of the metrics expects.
const bool s_all_methods_created = (all_methods(), true);

}  // namespace

MethodStatus::MethodStatus()
    : _max_concurrency(0),
      _nerror_per_second(&_nerror, 60),
      _nprocessing_zvar(cast_nprocessing, &_nprocessing),
      _nprocessing(0) {}

MethodStatus::~MethodStatus() {
    _nprocessing_zvar.hide();
    _nerror.hide();
    _nerror_per_second.hide();
    _latency_rec.hide();
}

int32_t MethodStatus::cast_nprocessing(void* arg) {
    return static_cast<std::atomic<int32_t>*>(arg)->load(std::memory_order_relaxed);
}

void MethodStatus::OnResponded(bool success, int64_t latency_us) {
    if (success) {
        _latency_rec << latency_us;
        all_methods()->latency << latency_us;
    } else {
        _nerror << 1;
        all_methods()->error << 1;
    }
    _nprocessing.fetch_sub(1, std::memory_order_relaxed);
}

void MethodStatus::OnResponded(bool success, int64_t latency_us, const Context* context) {
    if (context == nullptr || context->propagated_tags().tags_size() == 0) {
        OnResponded(success, latency_us);
        return;
    }
    OnResponded(success, latency_us);
    const std::string key = FLAGS_propagated_tag_stats_key;
    std::string value;
    if (context->FindValue(key, &value)) {
        *tag_latency()->Get(value) << latency_us;
    }
}

void MethodStatus::OnError() {
    _nerror << 1;
    all_methods()->error << 1;
    _nprocessing.fetch_sub(1, std::memory_order_relaxed);
}

int MethodStatus::Expose(const base::StringPiece& prefix) {
    if (_nprocessing_zvar.expose_as(prefix, "processing", zvar::DISPLAY_ON_ALL) != 0 ||
        _nerror.expose_as(prefix, "error", zvar::DISPLAY_ON_ALL) != 0 ||
        _nerror_per_second.expose_as(prefix, "error_qps", zvar::DISPLAY_ON_ALL) != 0 ||
        _latency_rec.expose(prefix) != 0) {
        return -1;
    }
    return 0;
}

namespace {

template <typename T>
void OutputItem(std::ostream& os, const char* label, const T& value, const std::string& name,
                bool use_html, bool expand) {
    if (!use_html) {
        os << label << value << '\n';
        return;
    }
    os << "<p class=\"variable";
    if (expand) {
        os << " default_expand";
    }
    os << "\">" << label << "<span id=\"value-" << name << "\">" << value
       << "</span></p><div class=\"detail\"><div id=\"" << name
       << "\" class=\"flot-placeholder\"></div></div>\n";
}

}  // namespace

void MethodStatus::Describe(std::ostream& os, const DescribeOptions& options) const {
    const bool use_html = options.use_html;
    const int64_t qps = _latency_rec.qps();
    const bool expand = qps != 0;
    OutputItem(os, "count: ", _latency_rec.count(), _latency_rec.count_name(), use_html, false);
    OutputItem(os, "error: ", _nerror.get_value(), _nerror.name(), use_html, false);
    OutputItem(os, "error_qps: ", _nerror_per_second.get_value(), _nerror_per_second.name(),
               use_html, false);
    OutputItem(os, "latency: ", _latency_rec.latency(), _latency_rec.latency_name(), use_html,
               false);
    if (use_html) {
        OutputItem(os, "latency_percentiles: ", _latency_rec.latency_percentiles(),
                   _latency_rec.latency_percentiles_name(), use_html, expand);
        OutputItem(os, "latency_cdf: ", "click to view", _latency_rec.latency_cdf_name(),
                   use_html, expand);
    } else {
        OutputItem(os, "latency_50: ", _latency_rec.latency_percentile(0.5), std::string(),
                   false, false);
        OutputItem(os, "latency_90: ", _latency_rec.latency_percentile(0.9), std::string(),
                   false, false);
        OutputItem(os, "latency_99: ", _latency_rec.latency_percentile(0.99), std::string(),
                   false, false);
        OutputItem(os, "latency_999: ", _latency_rec.latency_percentile(0.999), std::string(),
                   false, false);
        OutputItem(os, "latency_9999: ", _latency_rec.latency_percentile(0.9999), std::string(),
                   false, false);
    }
    OutputItem(os, "max_latency: ", _latency_rec.max_latency(), _latency_rec.max_latency_name(),
               use_html, false);
    OutputItem(os, "qps: ", qps, _latency_rec.qps_name(), use_html, expand);
    OutputItem(os, "processing: ", nprocessing(), _nprocessing_zvar.name(), use_html, false);
}

zvar::LatencyRecorder& MethodStatus::all_latency_recorder() { return all_methods()->latency; }

int64_t MethodStatus::all_error_count() { return all_methods()->error.get_value(); }

int64_t MethodStatus::tag_latency_count(const std::string& tag_value) {
    return tag_latency()->Count(tag_value);
}

size_t MethodStatus::tag_latency_size() { return tag_latency()->Size(); }

}  // namespace rpc
}  // namespace zelno
