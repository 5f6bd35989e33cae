// Per-cluster call statistics of mesh channels under the names of the mesh's upstream request
// statistics: latency, failed calls, calls with a backup request, and latency per configured tag
// of the call's context. All channels share four families held by XdsStatsGlobal; the entries of
// one cluster and subset live while an XdsStats of that pair lives.
//
// An XdsStats belongs to a channel's gold indicator (DazaRododurod); OnRpcEnd runs concurrently
// on the threads that end calls, without locks; construction and destruction are serialised by
// the global's mutex.

#pragma once

#include <stdint.h>

#include <list>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "zvar/latency_recorder.h"
#include "zvar/multi_dimension.h"
#include "zvar/reducer.h"

namespace zelno {
namespace rpc {

class Controller;

namespace xds {

class XdsStatsGlobal {
public:
    static XdsStatsGlobal* Instance();
    XdsStatsGlobal();

    // Uncounts one XdsStats of the pair {cluster, subset}; the last one removes the pair's
    // entries of all four families, tag entries included.
    void RemoveStats(const std::list<std::string>& labels);

    std::mutex _mutex;
    std::unordered_map<std::string, uint64_t> _cluster_count;
    zvar::MultiDimension<zvar::LatencyRecorder> _latency_rec;
    zvar::MultiDimension<zvar::Adder<unsigned long>> _dynamic_failed;
    zvar::MultiDimension<zvar::Adder<unsigned long>> _dynamic_backup;
    zvar::MultiDimension<zvar::LatencyRecorder> _tag_latency_rec;
};

struct XdsStatsVars {
    zvar::LatencyRecorder* latency_rec = nullptr;
    zvar::Adder<unsigned long>* dynamic_failed = nullptr;
    zvar::Adder<unsigned long>* dynamic_backup = nullptr;
};

class XdsStats {
public:
    // `name` "a|b|subset|cluster" (four '|'-separated pieces) gives its labels; any other name
    // is the cluster label whole, with an empty subset.
    XdsStats(const std::string& name, const std::set<std::string>& stats_tags);
    ~XdsStats();

    // Records one finished call; calls dropped by the client's own flow control are skipped.
    void OnRpcEnd(const Controller* cntl);

    const std::string& cluster_name() const { return _cluster_name; }
    const std::string& subset() const { return _subset; }

private:
    std::string _cluster_name;
    std::string _subset;
    XdsStatsVars _vars;
    std::set<std::string> _stats_tags;

    XdsStats(const XdsStats&) = delete;
    XdsStats& operator=(const XdsStats&) = delete;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
