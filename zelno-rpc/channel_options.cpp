#include "zelno-rpc/channel_options.h"

#include <string.h>

#include "zelno-rpc/tag_splitter.h"

namespace zelno {
namespace rpc {

const char* const S_CHANNEL_ID_HEADER_KEY = "zrpc_channel_id";

std::atomic<int32_t> g_channel_id(1000);

ChannelOptions::ChannelOptions()
    : connect_timeout_ms(200),
      timeout_ms(500),
      backup_request_ms(-1),
      max_retry(3),
      protocol(PROTOCOL_ZELNO_STD),
      succeed_without_server(true),
      log_succeed_without_server(true),
      auth(nullptr),
      retry_policy(nullptr),
      ns_filter(nullptr),
      use_rdma(false),
      use_rero(false),
      ns_plugin(nullptr),
      enable_probe(false),
      disable_default_circuit_breaker(false),
      mesh_state(MESH_STATE_OFF),
      overwrite_controller_timeout(false),
      shared_object_cache(nullptr),
      flow_drop_ratio(0.0),
      user_specified_channel_id(false) {}

void ChannelOptions::Describe(std::ostream& os, const DescribeOptions&) const {
    os << "{ChannelOptions"
       << " connect_timeout_ms=" << connect_timeout_ms
       << " timeout_ms=" << timeout_ms
       << " backup_request_ms=" << backup_request_ms
       << " max_retry=" << max_retry
       << " protocol=" << static_cast<int>(static_cast<ProtocolType>(protocol))
       << " connection_type=" << static_cast<int>(static_cast<ConnectionType>(connection_type))
       << " succeed_without_server=" << succeed_without_server
       << " log_succeed_without_server=" << log_succeed_without_server
       << " enable_ssl=" << ssl_options.enable
       << " auth=";
    DescribePtr(os, auth) << " retry_policy=";
    DescribePtr(os, retry_policy) << " ns_filter=";
    DescribePtr(os, ns_filter) << " use_rdma=" << use_rdma
                               << " channel_id=" << channel_id
                               << " use_rero=" << use_rero
                               << " ns_plugin=";
    DescribePtr(os, ns_plugin) << " enable_probe=" << enable_probe
                               << " mesh_state=" << static_cast<int>(mesh_state)
                               << " overwrite_controller_timeout=" << overwrite_controller_timeout
                               << " lb_config=";
    DescribePtr(os, lb_config.get()) << " timeout_policy_config=";
    DescribePtr(os, timeout_policy_config.get()) << " shared_object_cache=";
    DescribePtr(os, shared_object_cache) << " flow_drop_ratio=" << flow_drop_ratio
                                         << " user_specified_channel_id="
                                         << user_specified_channel_id
                                         << " lb_name=" << lb_name
                                         << " disable_default_circuit_breaker="
                                         << disable_default_circuit_breaker
                                         << " healthy_check_config=";
    DescribePtr(os, healthy_check_config.get())
        << " stats_prefix=" << stats_prefix
        << " stats_tags=" << CommaTagSplitter::TagsToString(stats_tags) << "}";
}

void ChannelOptions::ProcessChannelId(const char* ns_url) {
    if (!channel_id.empty()) {
        user_specified_channel_id = true;
        return;
    }
    const int32_t number = g_channel_id.fetch_add(1, std::memory_order_relaxed);
    static const char kScheme[] = "zns://";
    const char* scheme = ns_url != nullptr ? strstr(ns_url, kScheme) : nullptr;
    if (scheme == nullptr) {
        channel_id = std::to_string(number);
        return;
    }
    std::string name(scheme + sizeof(kScheme) - 1);
    name = name.substr(0, name.find(';'));
    const size_t marker = name.find_first_of("%@");
    if (marker != std::string::npos) {
        name = name.substr(marker + 1);
    }
    name = name.substr(0, name.find(':'));
    channel_id = name + "_" + std::to_string(number);
}

}  // namespace rpc
}  // namespace zelno
