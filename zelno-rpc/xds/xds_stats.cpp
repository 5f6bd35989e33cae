#include "zelno-rpc/xds/xds_stats.h"

#include <sys/time.h>

#include <atomic>
#include <vector>

#include "base/logging.h"
#include "base/memory/leaky_singleton.h"
#include "base/strings/string_split.h"
#include "zelno-rpc/context.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"

namespace zelno {
namespace rpc {
namespace xds {

namespace {

std::string KeyOf(const std::list<std::string>& labels) {
    std::string key;
    for (const std::string& label : labels) {
        key += label;
        key += '|';
    }
    return key;
}

int64_t NowUs() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec * 1000000L + now.tv_usec;
}

std::atomic<int64_t> g_last_tag_warning_us(0);

}  // namespace

XdsStatsGlobal* XdsStatsGlobal::Instance() { return base::get_leaky_singleton<XdsStatsGlobal>(); }

XdsStatsGlobal::XdsStatsGlobal()
    : _latency_rec({"envoy_cluster_name", "subset"}),
      _dynamic_failed({"envoy_cluster_name", "subset"}),
      _dynamic_backup({"envoy_cluster_name", "subset"}),
      _tag_latency_rec({"envoy_cluster_name", "subset", "tag_key", "tag_value"}) {
    _latency_rec.expose("envoy_cluster_upstream_rq_time");
    _dynamic_failed.expose("envoy_cluster_upstream_rq_timeout");
    _dynamic_backup.expose("envoy_cluster_upstream_rq_retry");
    _tag_latency_rec.expose("envoy_cluster_upstream_rq_tag");
}

void XdsStatsGlobal::RemoveStats(const std::list<std::string>& labels) {
    std::lock_guard<std::mutex> guard(_mutex);
    const std::string key = KeyOf(labels);
    uint64_t& count = _cluster_count[key];
    const uint64_t before = count;
    if (count > 0) {
        --count;
    }
    if (before != 1) {
        return;
    }
    _latency_rec.delete_stats(labels);
    _dynamic_failed.delete_stats(labels);
    _dynamic_backup.delete_stats(labels);
    std::vector<std::list<std::string>> tagged;
    _tag_latency_rec.list_stats(&tagged);
    for (const auto& values : tagged) {
        if (KeyOf(values).compare(0, key.size(), key) == 0) {
            _tag_latency_rec.delete_stats(values);
        }
    }
}

XdsStats::XdsStats(const std::string& name, const std::set<std::string>& stats_tags)
    : _stats_tags(stats_tags) {
    std::vector<std::string> pieces;
    base::SplitString(name, '|', &pieces);
    if (pieces.size() == 4) {
        _cluster_name = pieces[3];
        _subset = pieces[2];
    } else {
        _cluster_name = name;
    }
    XdsStatsGlobal* global = XdsStatsGlobal::Instance();
    std::lock_guard<std::mutex> guard(global->_mutex);
    const std::list<std::string> labels = {_cluster_name, _subset};
    ++global->_cluster_count[KeyOf(labels)];
    _vars.latency_rec = global->_latency_rec.get_stats(labels);
    _vars.dynamic_failed = global->_dynamic_failed.get_stats(labels);
    _vars.dynamic_backup = global->_dynamic_backup.get_stats(labels);
}

XdsStats::~XdsStats() { XdsStatsGlobal::Instance()->RemoveStats({_cluster_name, _subset}); }

void XdsStats::OnRpcEnd(const Controller* cntl) {
    if (cntl->ErrorCode() == EFLOWDROP) {
        return;
    }
    const int64_t latency = NowUs() - cntl->begin_time_us();
    if (_vars.latency_rec != nullptr) {
        *_vars.latency_rec << latency;
    }
    if (cntl->Failed() && _vars.dynamic_failed != nullptr) {
        *_vars.dynamic_failed << 1;
    }
    if (cntl->has_backup_request() && _vars.dynamic_backup != nullptr) {
        *_vars.dynamic_backup << 1;
    }
    if (_stats_tags.empty()) {
        return;
    }
    boost::intrusive_ptr<const Context> context = cntl->context();
    if (context == nullptr) {
        return;
    }
    for (const std::string& key : _stats_tags) {
        std::string value;
        if (key.empty() || !context->FindValue(key, &value)) {
            continue;
        }
        zvar::LatencyRecorder* recorder = XdsStatsGlobal::Instance()->_tag_latency_rec.get_stats(
            {_cluster_name, _subset, key, value});
        if (recorder == nullptr) {
            const int64_t now = NowUs();
            int64_t last = g_last_tag_warning_us.load(std::memory_order_relaxed);
            if (now - last > 999999 &&
                g_last_tag_warning_us.compare_exchange_strong(last, now)) {
                LOG(WARNING) << "[xds] Fail to get stats of tag LatencyRecorder";
            }
            continue;
        }
        *recorder << latency;
    }
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
