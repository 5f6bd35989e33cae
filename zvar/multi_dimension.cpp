#include "zvar/multi_dimension.h"

#include <stdio.h>
#include <time.h>

#include <atomic>

#include "base/strings/string_piece.h"

namespace zvar {
namespace detail {

size_t LabelsHash::operator()(const MVariable::key_type& labels) const {
    size_t hash = 0;
    for (const std::string& label : labels) {
        // Combine as boost::hash_combine does; the length keeps ("ab","c") apart from ("a","bc").
        hash ^= std::hash<std::string>()(label) + 0x9e3779b9 + (hash << 6) + (hash >> 2);
        hash ^= label.size() + 0x9e3779b9 + (hash << 6) + (hash >> 2);
    }
    return hash;
}

std::string labelled_name(const std::string& name, const MVariable::key_type& label_names,
                          const MVariable::key_type& label_values, const std::string& extra_name,
                          const std::string& extra_value) {
    std::string text = name;
    text.push_back('{');
    auto value = label_values.begin();
    bool first = true;
    for (auto label = label_names.begin();
         label != label_names.end() && value != label_values.end(); ++label, ++value) {
        if (!first) {
            text.push_back(',');
        }
        first = false;
        text.append(*label).append("=\"").append(*value).push_back('"');
    }
    if (!extra_name.empty()) {
        if (!first) {
            text.push_back(',');
        }
        text.append(extra_name).append("=\"").append(extra_value).push_back('"');
    }
    text.push_back('}');
    return text;
}

void log_too_many_dimensions() {
    static std::atomic<time_t> last_logged{0};
    const time_t now = time(nullptr);
    time_t last = last_logged.load(std::memory_order_relaxed);
    if (now != last && last_logged.compare_exchange_strong(last, now)) {
        LOG(ERROR) << "Too many dimensions seen, and some are ignored. The gflag "
                      "--mzvar_max_dimension_count limits the max number of dimensions a mzvar "
                      "instance can hold, which is "
                   << FLAGS_mzvar_max_dimension_count << " currently.";
    }
}

namespace {

const uint64_t kLatencyAverage = 0x2;
const uint64_t kMaxLatency = 0x4;
const uint64_t kCount = 0x8;
const uint64_t kQps = 0x10;
const uint64_t kPercentile1 = 0x20;
const uint64_t kPercentile2 = 0x40;
const uint64_t kPercentile3 = 0x80;
const uint64_t kPercentile999 = 0x100;
const uint64_t kPercentile9999 = 0x200;

// The quantile label of a percentile: its digits without the point (99.9 is "999").
std::string quantile_text(double percentile) {
    char text[32];
    snprintf(text, sizeof(text), "%g", percentile);
    std::string digits;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '.') {
            digits.push_back(*p);
        }
    }
    return digits;
}

typedef std::vector<std::pair<MVariable::key_type, LatencyRecorder*>> Combinations;

// One part of every combination: a comment, then one line each. False when the dumper stopped.
template <typename Value>
bool dump_part(const std::string& name, const char* type, const MVariable::key_type& label_names,
               const Combinations& combinations, const std::string& extra_name,
               const std::string& extra_value, Value value, Dumper* dumper, size_t* n) {
    if (!dumper->dump_comment(name, type)) {
        return false;
    }
    for (const auto& combination : combinations) {
        const std::string line =
            labelled_name(name, label_names, combination.first, extra_name, extra_value);
        if (!dumper->dump(line, std::to_string(value(*combination.second)))) {
            return false;
        }
        ++*n;
    }
    return true;
}

}  // namespace

size_t dump_latency_family(const std::string& name, const MVariable::key_type& label_names,
                           const Combinations& combinations, Dumper* dumper,
                           const DumpOptions* options) {
    if (combinations.empty()) {
        return 0;
    }
    const DumpOptions defaults;
    if (options == nullptr) {
        options = &defaults;
    }
    const uint64_t mask = options->latency_recorder_mask;
    const std::string& quantile = options->latency_recorder_quantile_name;
    const std::string latency_name = name + "_latency";
    size_t n = 0;
    auto percentile = [&](double p) {
        return dump_part(latency_name, "gauge", label_names, combinations, quantile,
                         quantile_text(p), [p](const LatencyRecorder& r) {
                             return r.latency_percentile(p / 100.0);
                         },
                         dumper, &n);
    };
    if (!options->latency_recorder_quantile_list.empty()) {
        for (double p : options->latency_recorder_quantile_list) {
            if (p <= 100 && !percentile(p)) {
                return n;
            }
        }
    } else {
        if (!(mask & kLatencyAverage) &&
            !dump_part(latency_name, "gauge", label_names, combinations, "", "",
                       [](const LatencyRecorder& r) { return r.latency(); }, dumper, &n)) {
            return n;
        }
        const struct {
            uint64_t bit;
            double percentile;
        } fixed[] = {{kPercentile1, static_cast<double>(latency_percentile_setting(1))},
                     {kPercentile2, static_cast<double>(latency_percentile_setting(2))},
                     {kPercentile3, static_cast<double>(latency_percentile_setting(3))},
                     {kPercentile999, 99.9},
                     {kPercentile9999, 99.99}};
        for (const auto& part : fixed) {
            if (!(mask & part.bit) && !percentile(part.percentile)) {
                return n;
            }
        }
    }
    if (!(mask & kMaxLatency) &&
        !dump_part(name + "_max_latency", "gauge", label_names, combinations, "", "",
                   [](const LatencyRecorder& r) { return r.max_latency(); }, dumper, &n)) {
        return n;
    }
    if (!(mask & kQps) &&
        !dump_part(name + "_qps", "gauge", label_names, combinations, "", "",
                   [](const LatencyRecorder& r) { return r.qps(); }, dumper, &n)) {
        return n;
    }
    if (!(mask & kCount)) {
        dump_part(name + "_count", "counter", label_names, combinations, "", "",
                  [](const LatencyRecorder& r) { return r.count(); }, dumper, &n);
    }
    return n;
}

}  // namespace detail
}  // namespace zvar
