// zelno::rpc::DazaRododurod: the call metrics of one naming channel (its "gold indicator"): a
// text metric "channel_attr_<n>" holding the channel's settings and mesh state as JSON, and, when
// the process is started with CHANNEL_GOLD_INDICATOR_SAMPLE_RATE set to 1..100, a latency recorder
// and an error counter under "dazarododurod_<channel id>" fed by a share of the finished calls.
//
// Owned by the channel's shared load balancer, which makes it for naming URLs of the schemes
// "zns://", "zns_without_mesh://", "http://", "remotefile://" and "file://". OnRpcEnd runs on the
// threads ending calls, concurrently; SetMeshState changes the text under the metric's own lock.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "proto/zelno/rpc/options.pb.h"
#include "zvar/latency_recorder.h"
#include "zvar/reducer.h"
#include "zvar/status.h"

namespace zelno {
namespace rpc {

class ChannelOptions;
class Controller;
namespace xds {
class XdsStats;
}  // namespace xds

class DazaRododurod {
public:
    // Builds and exposes the metrics from the options as the channel's Init completed them
    // (`options` may be null). Reads the sample rate from the environment once.
    DazaRododurod(const char* ns_url, const ChannelOptions* options);
    ~DazaRododurod();

    // Records one finished call (its latency from the controller's begin time, and whether it
    // failed) when the sample says so.
    void OnRpcEnd(const Controller* controller);
    // Rewrites the attribute text with the mesh state.
    void SetMeshState(MeshState state, int32_t mesh_timeout_ms, const std::string& mesh_lb_name);

    // The percentage of calls recorded; 0 when none are.
    uint64_t sample_rate() const { return _sample_rate; }
    const std::string& channel_attr_name() const;

private:
    // A latency recorder that shows only the average, count, qps, the first and third
    // percentile and 99.9.
    class GoldLatencyRecorder : public zvar::LatencyRecorder {
    public:
        int ExposeShown(const std::string& prefix);
    };
    struct Indicator {
        GoldLatencyRecorder latency;
        zvar::Adder<int> error;
        void Expose(const std::string& name);
    };

    void Expose(const std::string& channel_id, bool user_specified_channel_id);
    // 0 with the JSON text in *out; 1 (conversion failed) or -1 (it threw), logged.
    int DumpChannelAttr(std::string* out, MeshState state, int32_t mesh_timeout_ms,
                        const std::string& mesh_lb_name);

    std::unique_ptr<Indicator> _indicator;
    // Per-cluster mesh statistics, made when the options carry a statistics prefix; fed by
    // every call, sampled or not.
    std::unique_ptr<xds::XdsStats> _xds_stats;
    std::unique_ptr<zvar::Status<std::string>> _channel_attr;
    uint64_t _sample_rate;
    ChannelAttribute _attribute;

    DazaRododurod(const DazaRododurod&) = delete;
    DazaRododurod& operator=(const DazaRododurod&) = delete;
};

}  // namespace rpc
}  // namespace zelno
