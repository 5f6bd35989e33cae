// zvar::MultiDimension<T>: a labelled family, one metric T per combination of values of a fixed
// list of label names (one latency recorder per result code and data source, say). T is
// zvar::LatencyRecorder, zvar::Adder<long>, zvar::WindowEx<zvar::Adder<long>, 60> or
// zvar::Status<long>.
//
//   zvar::MultiDimension<zvar::Adder<long>> reads({"ret_code", "source"});
//   reads.expose("client_read");
//   *reads.get_stats({"0", "cache"}) << 1;
//
// A combination's metric is made on first use and lives as long as the family; lookups of an
// existing one take only the calling thread's own lock. When dumped, each combination writes
// name{label="value",...} lines (latency families one line per part, see dump()).

#pragma once

#include <stddef.h>

#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "base/containers/flat_map.h"
#include "base/logging.h"
#include "zvar/latency_recorder.h"
#include "zvar/mvariable.h"

namespace zvar {

namespace detail {

struct LabelsHash {
    size_t operator()(const MVariable::key_type& labels) const;
};

// name{label="value",...}, with one more pair extra_name="extra_value" when extra_name is set.
std::string labelled_name(const std::string& name, const MVariable::key_type& label_names,
                          const MVariable::key_type& label_values,
                          const std::string& extra_name = std::string(),
                          const std::string& extra_value = std::string());

// The ERROR line of a family that holds its limit of combinations, at most once a second.
void log_too_many_dimensions();

// The lines of every combination of a latency family (see MultiDimension::dump).
size_t dump_latency_family(
    const std::string& name, const MVariable::key_type& label_names,
    const std::vector<std::pair<MVariable::key_type, LatencyRecorder*>>& combinations,
    Dumper* dumper, const DumpOptions* options);

// One "gauge" line per combination, with the metric's own text as the value.
template <typename T>
size_t dump_plain_family(const std::string& name, const MVariable::key_type& label_names,
                         const std::vector<std::pair<MVariable::key_type, T*>>& combinations,
                         Dumper* dumper) {
    if (combinations.empty() || !dumper->dump_comment(name, "gauge")) {
        return 0;
    }
    size_t n = 0;
    for (const auto& combination : combinations) {
        std::ostringstream value;
        combination.second->describe(value, false);
        if (!dumper->dump(labelled_name(name, label_names, combination.first), value.str())) {
            break;
        }
        ++n;
    }
    return n;
}

inline size_t dump_family(
    const std::string& name, const MVariable::key_type& label_names,
    const std::vector<std::pair<MVariable::key_type, LatencyRecorder*>>& combinations,
    Dumper* dumper, const DumpOptions* options) {
    return dump_latency_family(name, label_names, combinations, dumper, options);
}

template <typename T>
size_t dump_family(const std::string& name, const MVariable::key_type& label_names,
                   const std::vector<std::pair<MVariable::key_type, T*>>& combinations,
                   Dumper* dumper, const DumpOptions*) {
    return dump_plain_family(name, label_names, combinations, dumper);
}

}  // namespace detail

template <typename T>
class MultiDimension : public MVariable {
public:
    explicit MultiDimension(const key_type& labels) : MVariable(labels) {
        if (_metric_map.Modify([](Map& map) { return map.init(8192, 80) == 0 ? 1 : 0; }) == 0) {
            LOG(ERROR) << "Fail to init dimension table: 0 == bg.init(8192, 80)";
        }
    }
    // Withdraws the family and deletes every combination's metric.
    ~MultiDimension() override {
        hide();
        const Map& map = _metric_map.UnsafeRead();
        for (auto it = map.begin(); it != map.end(); ++it) {
            delete it->second;
        }
    }

    // The metric of exactly these label values (in the order of the label names), made on first
    // use. Null (with an ERROR line) when the number of values is wrong, the table cannot be read
    // or the family holds mzvar_max_dimension_count combinations already.
    T* get_stats(const key_type& label_values) {
        if (label_values.size() != count_labels()) {
            LOG(ERROR) << "Invalid labels count";
            return nullptr;
        }
        if (T* found = find(label_values)) {
            return found;
        }
        if (count_stats() >= FLAGS_mzvar_max_dimension_count) {
            detail::log_too_many_dimensions();
            return nullptr;
        }
        T* fresh = new T();
        _metric_map.Modify(
            [](Map& map, const key_type& key, T* value) -> size_t {
                if (map.seek(key) == nullptr) {
                    map.insert(key, value);
                }
                return 1;
            },
            label_values, fresh);
        T* stored = find(label_values);
        if (stored != fresh) {
            delete fresh;  // another thread made this combination first
        }
        return stored;
    }

    // Removes and deletes every combination's metric. The caller makes sure nobody still uses
    // them; readers of the table that started before are waited for.
    void delete_stats() {
        Map removed;
        if (removed.init(8192, 80) != 0) {
            return;
        }
        _metric_map.Modify([&removed](Map& map) -> size_t {
            // Both copies hold the same pointers: keep one copy's entries to delete them once.
            if (!removed.empty()) {
                map.clear();
            } else {
                removed.swap(map);  // the map takes the empty, initialised table
            }
            return 1;
        });
        for (auto it = removed.begin(); it != removed.end(); ++it) {
            delete it->second;
        }
    }

    // Removes and deletes the metric of exactly these label values; false when there is none or
    // the number of values is wrong (logged). The caller makes sure nobody still uses it.
    bool delete_stats(const key_type& label_values) {
        if (label_values.size() != count_labels()) {
            LOG(ERROR) << "Invalid labels count";
            return false;
        }
        T* removed = nullptr;
        _metric_map.Modify(
            [&removed](Map& map, const key_type& key) -> size_t {
                T* const* found = map.seek(key);
                if (found == nullptr) {
                    return 0;
                }
                removed = *found;
                map.erase(key);
                return 1;
            },
            label_values);
        // Modify ran on both buffers; readers are gone once it returned.
        delete removed;
        return removed != nullptr;
    }

    // Replaces the vector's content with the label values of every combination (empty when the
    // table cannot be read, logged). Null does nothing.
    void list_stats(std::vector<key_type>* label_values) {
        if (label_values == nullptr) {
            return;
        }
        label_values->clear();
        typename DBDMap::ScopedPtr map;
        if (_metric_map.Read(&map) != 0) {
            LOG(ERROR) << "Fail to read the dimension table of " << name();
            return;
        }
        label_values->reserve(map->size());
        for (auto it = map->begin(); it != map->end(); ++it) {
            label_values->push_back(it->first);
        }
    }

    // Number of combinations made so far.
    size_t count_stats() {
        typename DBDMap::ScopedPtr map;
        return _metric_map.Read(&map) == 0 ? map->size() : 0;
    }

    // {"name":"...","labels":["..."],"stats_count":N}
    void describe(std::ostream& os) override {
        os << "{\"name\" : \"" << name() << "\", \"labels\" : [";
        bool first = true;
        for (const std::string& label : labels()) {
            os << (first ? "" : ", ") << '"' << label << '"';
            first = false;
        }
        os << "], \"stats_count\" : " << count_stats() << "}";
    }

    // Adder, window and status families write name{label="value",...} with the metric's value
    // (type "gauge"); latency families one line per part of each recorder, unless the part's bit
    // of options->latency_recorder_mask is set: name_latency (0x2) and its percentiles
    // zvar_latency_p1..p3 (0x20, 0x40, 0x80), 99.9 (0x100) and 99.99 (0x200) with one more pair
    // quantile="<percentile>", name_max_latency (0x4), name_qps (0x10), name_count (0x8,
    // "counter"). A quantile list in the options replaces the average and the fixed percentiles.
    size_t dump(Dumper* dumper, const DumpOptions* options) override {
        std::vector<std::pair<key_type, T*>> combinations;
        {
            typename DBDMap::ScopedPtr map;
            if (_metric_map.Read(&map) != 0) {
                LOG(ERROR) << "Fail to read the dimension table of " << name();
                return 0;
            }
            combinations.reserve(map->size());
            for (auto it = map->begin(); it != map->end(); ++it) {
                combinations.emplace_back(it->first, it->second);
            }
        }
        return detail::dump_family(name(), labels(), combinations, dumper, options);
    }

private:
    typedef base::FlatMap<key_type, T*, detail::LabelsHash> Map;
    typedef base::DoublyBufferedData<Map> DBDMap;

    T* find(const key_type& label_values) {
        typename DBDMap::ScopedPtr map;
        if (_metric_map.Read(&map) != 0) {
            LOG(ERROR) << "Fail to read the dimension table of " << name();
            return nullptr;
        }
        T* const* found = map->seek(label_values);
        return found == nullptr ? nullptr : *found;
    }

    DBDMap _metric_map;
};

}  // namespace zvar
