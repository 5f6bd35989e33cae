#include "zelno-rpc/daza_rododurod.h"

#include <stdlib.h>

#include <atomic>
#include <exception>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "protobuf-json/src/pb_to_json.h"
#include "zelno-rpc/channel_options.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/xds/xds_stats.h"

namespace zelno {
namespace rpc {

namespace {

// The sample rate last read from the environment, shown from process start.
zvar::Status<uint64_t>* const s_channel_sample_st =
    new zvar::Status<uint64_t>("channel_gold_indicator_sample_rate", 0);

// Numbers the attribute metrics: "channel_attr_1", "channel_attr_2", ...
std::atomic<int32_t> g_channel_attr_id(1);

const char* const kPrefix = "dazarododurod_";

}  // namespace

int DazaRododurod::GoldLatencyRecorder::ExposeShown(const std::string& prefix) {
    const int rc = expose(prefix);
    _max_latency_window.hide();
    _latency_p2.hide();
    _latency_9999.hide();
    _latency_cdf.hide();
    _latency_percentiles.hide();
    return rc;
}

void DazaRododurod::Indicator::Expose(const std::string& name) {
    latency.ExposeShown(kPrefix + name);
    error.expose(kPrefix + name + "_error");
}

DazaRododurod::DazaRododurod(const char* ns_url, const ChannelOptions* options)
    : _channel_attr(new zvar::Status<std::string>), _sample_rate(0) {
    if (options != nullptr) {
        _attribute.set_backup_request_ms(options->backup_request_ms);
        _attribute.set_connect_timeout_ms(options->connect_timeout_ms);
        _attribute.set_connection_type_name(
            options->connection_type == CONNECTION_TYPE_UNKNOWN ? ""
                                                                : options->connection_type.name());
        _attribute.set_lb_name(options->lb_name);
        _attribute.set_max_retry(options->max_retry);
        const char* protocol_name = options->protocol.name();
        _attribute.set_protocol_name(protocol_name != nullptr ? protocol_name : "");
        _attribute.set_timeout_ms(options->timeout_ms);
        _attribute.set_channel_id(options->channel_id);
        if (!options->stats_prefix.empty()) {
            _xds_stats.reset(new xds::XdsStats(options->stats_prefix, options->stats_tags));
        }
    }
    _attribute.set_ns_url(ns_url != nullptr ? ns_url : "");
    _attribute.set_mesh_state(MESH_STATE_OFF);
    if (options != nullptr) {
        Expose(options->channel_id, options->user_specified_channel_id);
    } else {
        Expose(std::string(), false);
    }
}

DazaRododurod::~DazaRododurod() {}

const std::string& DazaRododurod::channel_attr_name() const { return _channel_attr->name(); }

void DazaRododurod::Expose(const std::string& channel_id, bool user_specified_channel_id) {
    std::string name = channel_id;
    if (user_specified_channel_id) {
        name.append("_0");
    }
    _channel_attr->expose("channel_attr_" + std::to_string(g_channel_attr_id.fetch_add(1)));
    std::string text;
    if (DumpChannelAttr(&text, MESH_STATE_OFF, 0, std::string()) == 0) {
        _channel_attr->set_value("%s", text.c_str());
    }
    const char* rate_text = getenv("CHANNEL_GOLD_INDICATOR_SAMPLE_RATE");
    if (rate_text == nullptr) {
        return;
    }
    _sample_rate = static_cast<uint64_t>(strtol(rate_text, nullptr, 10));
    s_channel_sample_st->set_value(_sample_rate);
    if (_sample_rate > 100) {
        LOG(ERROR) << "channel=" << channel_id << " gold indicator sample_rate=" << _sample_rate
                   << " invalid";
        // Nothing is recorded with a rate that means nothing.
        _sample_rate = 0;
    } else if (_sample_rate > 0) {
        _indicator.reset(new Indicator);
        _indicator->Expose(name);
    }
}

int DazaRododurod::DumpChannelAttr(std::string* out, MeshState state, int32_t mesh_timeout_ms,
                                   const std::string& mesh_lb_name) {
    _attribute.set_mesh_state(state);
    _attribute.set_mesh_timeout_ms(mesh_timeout_ms);
    _attribute.set_mesh_lb_name(mesh_lb_name);
    std::string error;
    try {
        if (ProtoMessageToJson(_attribute, out, &error)) {
            return 0;
        }
    } catch (const std::exception&) {
        LOG(WARNING) << "gold indicator proto msg to json fail ns_url=" << _attribute.ns_url()
                     << " err_str=";
        return -1;
    }
    LOG(WARNING) << "gold indicator proto msg to json fail ns_url=" << _attribute.ns_url()
                 << " err_str=" << error;
    return 1;
}

void DazaRododurod::SetMeshState(MeshState state, int32_t mesh_timeout_ms,
                                 const std::string& mesh_lb_name) {
    std::string text;
    if (DumpChannelAttr(&text, state, mesh_timeout_ms, mesh_lb_name) == 0) {
        _channel_attr->set_value("%s", text.c_str());
    }
}

void DazaRododurod::OnRpcEnd(const Controller* controller) {
    if (_xds_stats != nullptr) {
        _xds_stats->OnRpcEnd(controller);
    }
    if (_indicator == nullptr) {
        return;
    }
    // A rate r records (r + 1) of 100 calls: 99 and 100 both record every call.
    if (_sample_rate == 100 || base::fast_rand_less_than(100) <= _sample_rate) {
        _indicator->latency << base::gettimeofday_us() - controller->begin_time_us();
        if (controller->Failed()) {
            _indicator->error << 1;
        }
    }
}

}  // namespace rpc
}  // namespace zelno
