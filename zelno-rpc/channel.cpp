#include "zelno-rpc/channel.h"

#include <inttypes.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <new>
#include <string>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/builtin/channels_service.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/load_balancer_with_naming.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/policy/ulp_authenticator.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/rdma/rdma_helper.h"
#include "zelno-rpc/shared_object_cache.h"
#include "zelno-rpc/timeout_policy.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/socket_map.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"
#include "zthread/id.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

namespace internal {

// A completion that runs a function; the self-deleting kind deletes itself after the run.
class StdFunctionClosure : public google::protobuf::Closure {
public:
    StdFunctionClosure(std::function<void()> func, bool self_deleting)
        : func_(std::move(func)), self_deleting_(self_deleting) {}
    void Run() override {
        func_();
        if (self_deleting_) {
            delete this;
        }
    }

private:
    std::function<void()> func_;
    bool self_deleting_;
};

}  // namespace internal

namespace {

// A protocol can carry calls when it serializes, packs and reads responses.
const Protocol* FindClientProtocol(ProtocolType type) {
    const Protocol* protocol = FindProtocol(type);
    return protocol != nullptr && protocol->support_client() ? protocol : nullptr;
}

ConnectionType FirstSupportedConnectionType(const Protocol& protocol) {
    if (protocol.supported_connection_type & CONNECTION_TYPE_SINGLE) {
        return CONNECTION_TYPE_SINGLE;
    }
    if (protocol.supported_connection_type & CONNECTION_TYPE_POOLED) {
        return CONNECTION_TYPE_POOLED;
    }
    return CONNECTION_TYPE_SHORT;
}

// True with probability `ratio` (a fraction); 1 and above always.
bool DrawsUnder(double ratio) {
    return fabs(ratio - 1.0) < 1e-6 || ratio > 1.0 || base::fast_rand_double() <= ratio;
}

}  // namespace

Channel::Channel(int)
    : _server_id(INVALID_SOCKET_ID),
      _protocol(nullptr),
      _lb_with_naming(nullptr),
      _preferred_index(-1) {}

Channel::~Channel() {
    HideChannel(this);
    if (_server_id != INVALID_SOCKET_ID) {
        SocketMapRemove(SocketMapKey(_server_address, _options.use_rdma, _options.ssl_options,
                                     _options.auth));
    }
}

int Channel::InitChannelOptions(const char* ns_url, const ChannelOptions* options) {
    if (options != nullptr) {
        _options = *options;
    }
    _options.ProcessChannelId(ns_url);
    const ProtocolType protocol_type = _options.protocol;
    if (_options.use_rdma) {
        if (_options.ssl_options.enable) {
            LOG(WARNING) << "Cannot use SSL and RDMA at the same time";
            return -1;
        }
        if (!rdma::SupportedByRdma(_options.protocol.name())) {
            LOG(WARNING) << "Cannot use " << _options.protocol.name() << " over RDMA";
            return -1;
        }
        rdma::GlobalRdmaInitializeOrDie();
    }
    _protocol = FindClientProtocol(protocol_type);
    if (_protocol == nullptr) {
        if (protocol_type == PROTOCOL_UNKNOWN) {
            LOG(ERROR) << "Unknown protocol";
        } else {
            LOG(ERROR) << "Channel doesn't support protocol=" << _options.protocol.name();
        }
        return -1;
    }
    // Every new ulp connection carries the credential in front of its first request.
    if (protocol_type == PROTOCOL_ULP && _options.auth == nullptr) {
        _options.auth = policy::global_ulp_authenticator();
    }
    const ConnectionType given_type = _options.connection_type;
    if (given_type == CONNECTION_TYPE_UNKNOWN) {
        const bool had_error = _options.connection_type.has_error();
        _options.connection_type = FirstSupportedConnectionType(*_protocol);
        if (had_error) {
            LOG(ERROR) << "Channel=" << (ns_url != nullptr ? ns_url : _raw_server_address.c_str())
                       << " chose connection_type=" << _options.connection_type.name()
                       << " for protocol=" << _options.protocol.name();
        }
    } else if (!(given_type & _protocol->supported_connection_type)) {
        LOG(ERROR) << _protocol->name << " does not support connection_type="
                   << ConnectionTypeToString(given_type);
        return -1;
    }
    _preferred_index = get_or_new_client_side_messenger()->FindProtocolIndex(protocol_type);
    if (_preferred_index < 0) {
        LOG(ERROR) << "Fail to get index for protocol=" << _options.protocol.name();
        return -1;
    }
    return 0;
}

int Channel::InitSingle(const base::EndPoint& server, const ChannelOptions* options) {
    GlobalInitializeOrDie();
    if (InitChannelOptions(nullptr, options) != 0) {
        return -1;
    }
    if (server.port < 0) {
        LOG(ERROR) << "Invalid port=" << server.port;
        return -1;
    }
    _server_address = server;
    SocketId id = INVALID_SOCKET_ID;
    if (SocketMapInsert(SocketMapKey(server, _options.use_rdma, _options.ssl_options,
                                     _options.auth),
                        &id) != 0) {
        LOG(ERROR) << "Fail to insert into SocketMap";
        return -1;
    }
    _server_id = id;
    _remote_side = server;
    return 0;
}

int Channel::Init(base::EndPoint server, const ChannelOptions* options) {
    return InitSingle(server, options);
}

int Channel::Init(const char* server_addr_and_port, const ChannelOptions* options) {
    return InitByText(server_addr_and_port, -1, options);
}

int Channel::Init(const char* server_addr, int port, const ChannelOptions* options) {
    return InitByText(server_addr, port, options);
}

int Channel::InitByText(const char* text, int port, const ChannelOptions* options) {
    GlobalInitializeOrDie();
    const ProtocolType type = options != nullptr ? options->protocol : _options.protocol;
    const Protocol* protocol = FindClientProtocol(type);
    if (protocol == nullptr) {
        LOG(ERROR) << "Channel does not support the protocol";
        return -1;
    }
    const bool has_port = port >= 0;
    base::EndPoint point;
    if (protocol->parse_server_address != nullptr) {
        if (!protocol->parse_server_address(&point, text)) {
            LOG(ERROR) << "Fail to parse address=`" << text << "'";
            return -1;
        }
        if (has_port) {
            point.port = port;
        }
    } else if (has_port ? (base::str2endpoint(text, port, &point) != 0 &&
                           base::hostname2endpoint(text, port, &point) != 0)
                        : (base::str2endpoint(text, &point) != 0 &&
                           base::hostname2endpoint(text, &point) != 0)) {
        if (!has_port && strstr(text, "://") != nullptr) {
            LOG(ERROR) << "Invalid address=`" << text
                       << "'. Use Init(naming_service_name, load_balancer_name, options) "
                          "instead.";
        } else {
            LOG(ERROR) << "Invalid address=`" << text << "'";
        }
        return -1;
    }
    _raw_server_address.assign(text);
    return InitSingle(point, options);
}

int Channel::Init(const char* ns_url, const char* lb_name, const ChannelOptions* options) {
    if (lb_name == nullptr || *lb_name == '\0') {
        return Init(ns_url, options);
    }
    GlobalInitializeOrDie();
    if (InitChannelOptions(ns_url, options) != 0) {
        return -1;
    }
    // Naming-service channels of zns are listed on /channels.
    if (strncmp(ns_url, "zns://", 6) == 0) {
        ExposeChannel(_options.channel_id, this);
    }
    _options.lb_name = lb_name;
    std::string cache_key;
    if (_options.shared_object_cache != nullptr) {
        cache_key = SharedObjectCache::CreateSharedObjectKey(ns_url, _options, false);
        SharedLoadBalancerPtr shared(
            dynamic_cast<SharedLoadBalancer*>(_options.shared_object_cache->Get(cache_key).get()));
        if (shared != nullptr) {
            _lb = shared;
            _lb_with_naming = dynamic_cast<LoadBalancerWithNaming*>(shared.get());
            return 0;
        }
    }
    boost::intrusive_ptr<LoadBalancerWithNaming> lb(new (std::nothrow) LoadBalancerWithNaming);
    if (lb == nullptr) {
        LOG(FATAL) << "Fail to new LoadBalancerWithNaming";
        return -1;
    }
    GetNamingServiceThreadOptions nst_options;
    nst_options.succeed_without_server = _options.succeed_without_server;
    nst_options.log_succeed_without_server = _options.log_succeed_without_server;
    nst_options.use_rdma = _options.use_rdma;
    if (lb->Init(ns_url, &nst_options, &_options) != 0) {
        LOG(ERROR) << "Fail to initialize LoadBalancerWithNaming with ns_url: " << ns_url;
        return -1;
    }
    _lb = lb;
    _lb_with_naming = lb.get();
    if (_options.shared_object_cache != nullptr) {
        _options.shared_object_cache->Set(cache_key, _lb);
    }
    return 0;
}

// ------------------------------------------------------------------------------ per-call options

void Channel::ApplyProtocolOptions(const ChannelOptions& options, Controller* cntl) const {
    cntl->_auth = options.auth;
    const ProtocolType channel_type = options.protocol;
    if (cntl->_request_protocol != PROTOCOL_UNKNOWN && cntl->_request_protocol != channel_type) {
        const bool has_custom_type = cntl->_connection_type != CONNECTION_TYPE_UNKNOWN;
        const Protocol* protocol = FindClientProtocol(cntl->_request_protocol);
        if (protocol != nullptr) {
            const int index =
                get_or_new_client_side_messenger()->FindProtocolIndex(cntl->_request_protocol);
            if (index >= 0) {
                cntl->_preferred_index = index;
                if (!has_custom_type) {
                    cntl->_connection_type = FirstSupportedConnectionType(*protocol);
                }
                cntl->_protocol = protocol;
                if (cntl->_request_protocol == PROTOCOL_ULP && cntl->_auth == nullptr) {
                    cntl->_auth = policy::global_ulp_authenticator();
                }
                return;
            }
            LOG(ERROR) << "Fail to get index for protocol=" << protocol->name;
        } else {
            const Protocol* known = FindProtocol(cntl->_request_protocol);
            LOG(ERROR) << "Controller doesn't support protocol="
                       << (known != nullptr ? known->name : "unknown");
        }
    }
    cntl->_protocol = _protocol;
    cntl->_request_protocol = channel_type;
    cntl->_preferred_index = _preferred_index;
    if (!options.protocol.param().empty()) {
        if (!cntl->_thrift_method_name.empty()) {
            LOG(FATAL) << "Check failed: cntl->protocol_param().empty(). ";
        }
        cntl->_thrift_method_name = options.protocol.param();
    }
    if (cntl->_connection_type == CONNECTION_TYPE_UNKNOWN) {
        cntl->_connection_type = options.connection_type;
    }
}

void Channel::ApplySimpleOptions(const ChannelOptions& options, Controller* cntl) {
    if (cntl->is_simple_options_applied()) {
        return;
    }
    cntl->set_simple_options_applied(true);
    cntl->_mesh_life_cycle_options = options.mesh_lifecycle_options;
    if (cntl->_max_retry == UNSET_MAGIC_NUM) {
        cntl->set_max_retry(options.max_retry);
    }
    if (cntl->_max_retry < 0) {
        cntl->set_max_retry(0);
    }
    if (cntl->_timeout_ms == UNSET_MAGIC_NUM || options.overwrite_controller_timeout) {
        cntl->set_timeout_ms(options.timeout_ms);
    }
    if (cntl->_connect_timeout_ms == UNSET_MAGIC_NUM) {
        cntl->_connect_timeout_ms = options.connect_timeout_ms;
    }
    if (cntl->_backup_request_ms == UNSET_MAGIC_NUM) {
        cntl->set_backup_request_ms(options.backup_request_ms);
    }
    if (cntl->_retry_policy == nullptr) {
        cntl->_retry_policy = options.retry_policy;
    }
    if (options.disable_default_circuit_breaker) {
        cntl->set_disable_default_circuit_breaker(true);
    }
}

bool Channel::ApplyLoadBalancer(Controller* cntl) const {
    if (_lb->UseMeshLite()) {
        SharedLoadBalancerPtr dynamic_lb = _lb->DynamicLb();
        if (dynamic_lb == nullptr) {
            LOG(FATAL) << "Get NULL DynamicLb in Mesh Lite Mode. That will never happen.";
            cntl->_lb = _lb;
            return true;
        }
        cntl->_lb = dynamic_lb;
        if (FlowdropRandom(_lb->FlowDropRatio())) {
            cntl->SetFailed(EFLOWDROP, "drop request in mesh lite mode initiatively");
            return false;
        }
        if (dynamic_lb->GetTimeoutPolicy() != nullptr) {
            dynamic_lb->GetTimeoutPolicy()->OnRpcBegin(cntl);
        }
        if (_lb->MeshTimeoutMs() > 0) {
            cntl->set_timeout_ms(_lb->MeshTimeoutMs());
        }
        return true;
    }
    if (_lb->UseMesh()) {
        cntl->set_use_mesh(true);
        cntl->set_backup_request_ms(-1);
        cntl->_channel_id = _options.channel_id;
        if (_lb->MeshTimeoutMs() > 0) {
            cntl->set_timeout_ms(_lb->MeshTimeoutMs());
        }
        cntl->_lb = _lb;
        return true;
    }
    if (_lb->GetTimeoutPolicy() != nullptr && !_lb->GetTimeoutPolicy()->OnRpcBegin(cntl)) {
        cntl->SetFailed(EFLOWDROP, "drop request as ttl has no left time");
        return false;
    }
    cntl->_lb = _lb;
    return true;
}

void FailCallThatCannotLock(Controller* cntl, CallId cid, int rc,
                            google::protobuf::Closure* done) {
    if (rc != EINVAL) {
        LOG(FATAL) << "Check failed: EINVAL == rc (" << EINVAL << " vs " << rc << ")";
    }
    if (!cntl->Failed()) {
        cntl->SetFailed(EINVAL, "Fail to lock call_id=%" PRId64, static_cast<int64_t>(cid.value));
    }
    if (cntl->is_used_by_rpc()) {
        LOG(ERROR) << "Controller=" << cntl
                   << " was used by another RPC before. Did you forget to Reset() it before "
                      "reuse?";
    }
    if (done != nullptr) {
        done->Run();
    }
}

bool FlowdropRandom(int percent) {
    if (percent >= 1 && percent <= 99) {
        return percent / 100.0 >= rand() / 2147483647.0;
    }
    return percent == 100;
}

bool Channel::CheckIfTriggerProbe(Controller* cntl) const {
    if (cntl->is_disable_probe() || _lb == nullptr) {
        return false;
    }
    const std::shared_ptr<HealthyChecker> checker = _lb->GetHealthyChecker();
    if (checker != nullptr) {
        cntl->set_disable_default_circuit_breaker(true);
        switch (checker->CheckIfTriggerProbe()) {
        case HealthyChecker::MIRROR:
            return true;
        case HealthyChecker::SELF:
            cntl->set_probe_request(true);
            return false;
        default:
            return false;
        }
    }
    if (!_options.enable_probe) {
        return false;
    }
    SharedLoadBalancerPtr lb = _lb->UseMeshLite() ? _lb->DynamicLb() : _lb;
    if (lb == nullptr) {
        return false;
    }
    const bool triggers = lb->CheckIfTriggerProbe(cntl);
    if (triggers) {
        cntl->set_disable_default_circuit_breaker(true);
    }
    return triggers;
}

// -------------------------------------------------------------------------------- the call path

void Channel::CallMethod(const google::protobuf::MethodDescriptor* method,
                         google::protobuf::RpcController* controller_base,
                         const google::protobuf::Message* request,
                         google::protobuf::Message* response, google::protobuf::Closure* done) {
    // A healthy channel built from the service's mesh configuration serves the call instead.
    if (_lb_with_naming != nullptr &&
        CallThroughDynamicChannel(_lb_with_naming->DynamicChannel(), method, controller_base,
                                  request, response, done)) {
        return;
    }
    const int64_t start_send_real_us = base::gettimeofday_us();
    Controller* cntl = static_cast<Controller*>(controller_base);
    cntl->_begin_time_us = start_send_real_us;
    cntl->_end_time_us = start_send_real_us;

    ApplyProtocolOptions(_options, cntl);
    if (IsRawMethodOfProtocol(cntl->_request_protocol, method)) {
        cntl->set_raw_method_mode(true);
        cntl->_raw_method_request = request;
    }
    const bool use_rero = _options.use_rero || (_lb != nullptr && _lb->UseRero());
    if (!cntl->is_raw_method_mode() && use_rero && support_pack_to_rero(cntl->_request_protocol)) {
        // Carried inside native frames: the answer comes back as one.
        cntl->set_use_rero(true);
        cntl->_connection_type = CONNECTION_TYPE_SINGLE;
        const int native_index =
            get_or_new_client_side_messenger()->FindProtocolIndex(PROTOCOL_ZELNO_STD);
        if (native_index >= 0) {
            cntl->_preferred_index = native_index;
        }
    }
    ApplySimpleOptions(_options, cntl);
    if (CheckIfTriggerProbe(cntl)) {
        CallMethodAndDetach(method, cntl, request, response, nullptr);
    }
    const ConnectionType connection_type = cntl->_connection_type;

    const CallId cid = cntl->call_id();
    const int rc = zthread_id_lock_and_reset_range(cid, nullptr, 2 + cntl->_max_retry);
    if (rc != 0) {
        FailCallThatCannotLock(cntl, cid, rc, done);
        return;
    }
    cntl->set_used_by_rpc(true);
    if (cntl->_context == nullptr) {
        const boost::intrusive_ptr<const Context> parent = cntl->context();
        if (parent != nullptr) {
            cntl->set_context(parent.get());
        }
    }
    if (!cntl->is_raw_method_mode() && cntl->_sender == nullptr &&
        (Span::tls_parent() != nullptr || IsSpanSampled())) {
        StartClientSpan(method, cntl, start_send_real_us);
    }
    cntl->_connection_type = connection_type;
    cntl->_done = done;
    cntl->_response = response;
    cntl->_method = method;
    cntl->_single_server_id = _server_id;
    cntl->_remote_side = _server_address;

    // Past the lock, every early end goes through the controller's completion: `done` runs once
    // and a synchronous caller waits in Join below. With `done`, the controller may be gone once
    // the call has ended, so nothing of it is read afterwards.
    bool ends_now = false;
    if (_lb == nullptr) {
        if (_options.mesh_state == MESH_STATE_MESH) {
            cntl->set_use_mesh(true);
            cntl->set_max_retry(0);
            cntl->set_backup_request_ms(-1);
        }
    } else {
        ends_now = !ApplyLoadBalancer(cntl);
    }
    if (!ends_now && _options.flow_drop_ratio > 0 && DrawsUnder(_options.flow_drop_ratio)) {
        cntl->SetFailed(EFLOWDROP, "drop request initiatively");
        ends_now = true;
    }
    if (!ends_now && _options.fault_delay_config != nullptr &&
        _options.fault_delay_config->fixed_delay_ms() > 0 &&
        _options.fault_delay_config->percentage() > 0 &&
        DrawsUnder(_options.fault_delay_config->percentage())) {
        cntl->_fixed_delay_ms = _options.fault_delay_config->fixed_delay_ms();
    }
    if (!ends_now && cntl->Failed()) {
        ends_now = true;
    }
    if (!ends_now && cntl->_request_buf.empty()) {
        cntl->_protocol->serialize_request(&cntl->_request_buf, cntl, request);
        ends_now = cntl->Failed();
    }
    if (!ends_now) {
        if (cntl->_request_stream != INVALID_STREAM_ID) {
            cntl->set_max_retry(0);
            cntl->set_backup_request_ms(-1);
        }
        const int64_t backup_ms = cntl->_backup_request_ms;
        int64_t timeout_ms = cntl->_timeout_ms;
        int timer_rc = 0;
        const char* timer_text = nullptr;
        if (backup_ms >= 0 && (backup_ms < timeout_ms || timeout_ms < 0)) {
            cntl->_abstime_us = timeout_ms >= 0 ? start_send_real_us + timeout_ms * 1000L : -1;
            const timespec backup_at =
                base::microseconds_to_timespec(start_send_real_us + backup_ms * 1000L);
            timer_rc = zthread_timer_add(&cntl->_timeout_id, backup_at,
                                         Controller::HandleBackupRequest,
                                         reinterpret_cast<void*>(cid.value));
            timer_text = "Fail to add timer for backup request";
        } else if (timeout_ms >= 0) {
            if (cntl->is_use_mesh() && timeout_ms <= 2147483644) {
                timeout_ms += 2;
                cntl->_timeout_ms = static_cast<int32_t>(timeout_ms);
            }
            cntl->_abstime_us = start_send_real_us + timeout_ms * 1000L;
            timer_rc = cntl->ArmTimeoutTimer();
            timer_text = "Fail to add timer for timeout";
        } else {
            cntl->_abstime_us = -1;
        }
        if (timer_rc != 0) {
            cntl->SetFailed(timer_rc, "%s", timer_text);
            ends_now = true;
        }
    }
    if (ends_now) {
        cntl->HandleSendFailed(false);
    } else {
        cntl->IssueRPC(start_send_real_us);
    }
    if (done == nullptr) {
        Join(cid);
        if (cntl->_span != nullptr) {
            cntl->SubmitSpan();
        }
        cntl->_end_time_us = base::gettimeofday_us();
    }
}

void Channel::StartClientSpan(const google::protobuf::MethodDescriptor* method, Controller* cntl,
                              int64_t begin_real_us) {
    const int64_t start_us = base::cpuwide_time_us();
    std::string name;
    if (cntl->_protocol != nullptr && cntl->_protocol->get_method_name != nullptr) {
        name = cntl->_protocol->get_method_name(method, cntl);
    } else if (method != nullptr) {
        name = method->full_name();
    } else {
        name = "null-method";
    }
    Span* span = Span::CreateClientSpan(name, begin_real_us - start_us);
    if (span == nullptr) {
        return;
    }
    if (cntl->has_log_id()) {
        span->set_log_id(cntl->log_id());
    }
    span->set_protocol(cntl->_request_protocol);
    span->set_base_cid(cntl->call_id());
    span->set_start_send_us(start_us);
    span->set_user_tags(cntl->_client_user_tags);
    if (cntl->has_span_id()) {
        span->set_span_id(cntl->_span_id);
    }
    if (cntl->has_parent_span_id()) {
        span->set_parent_span_id(cntl->_parent_span_id);
    }
    span->set_is_response_read_progressively(cntl->is_read_progressively());
    span->set_timeout_ms(cntl->_timeout_ms);
    cntl->_span = span;
    Tracer* tracer = GetTracer();
    if (tracer != nullptr && tracer->on_client_span_created != nullptr) {
        tracer->on_client_span_created(span);
    }
}

// ------------------------------------------------------------------------- probes and mirrors

void Channel::CallMethodAndDetach(const google::protobuf::MethodDescriptor* method,
                                  Controller* cntl, const google::protobuf::Message* request,
                                  google::protobuf::Message* /*response*/,
                                  google::protobuf::Closure* /*done*/) {
    cntl->set_disable_probe(true);
    Controller::ClientSettings settings;
    cntl->SaveClientSettings(&settings);
    if (cntl->_request_buf.empty() && cntl->_protocol != nullptr) {
        cntl->_protocol->serialize_request(&cntl->_request_buf, cntl, request);
    }
    Controller* probe = new Controller;
    probe->ApplyClientSettings(settings);
    probe->CopyRequestFrom(*cntl, true);
    probe->set_probe_request(true);
    probe->set_max_retry(0);
    probe->_backup_request_ms = UNSET_MAGIC_NUM;
    probe->set_disable_default_circuit_breaker(true);
    probe->set_disable_probe(true);
    probe->set_detached_probe_request(true);
    google::protobuf::Closure* probe_done = new internal::StdFunctionClosure(
        [probe] {
            if (probe->Failed()) {
                LOG(INFO) << "Probe request failed:" << probe->ErrorText();
            }
            delete probe;
        },
        true);
    CallMethod(method, probe, nullptr, nullptr, probe_done);
}

Channel* VerifyMirrorChannel(ChannelBase* channel) {
    Channel* basic = dynamic_cast<Channel*>(channel);
    if (basic == nullptr) {
        LOG(WARNING) << "Request mirror only support basic Channel and PartitionChannel";
    }
    return basic;
}

void Channel::CallMethodAndMirror(const google::protobuf::MethodDescriptor* method,
                                  Controller* cntl, const google::protobuf::Message* request,
                                  google::protobuf::Message* response,
                                  google::protobuf::Closure* done, ChannelBase* channel,
                                  const std::vector<ChannelBase*>& mirrors) {
    if (mirrors.empty()) {
        return channel->CallMethod(method, cntl, request, response, done);
    }
    Channel* basic = VerifyMirrorChannel(channel);
    if (basic == nullptr) {
        return channel->CallMethod(method, cntl, request, response, done);
    }
    Controller::ClientSettings settings;
    cntl->SaveClientSettings(&settings);
    settings.backup_request_ms = -1;
    settings.max_retry = 0;
    const size_t attachment_bytes_before = cntl->request_attachment().size();
    if (cntl->_request_buf.empty()) {
        basic->ApplyProtocolOptions(basic->_options, cntl);
        cntl->_protocol->serialize_request(&cntl->_request_buf, cntl, request);
    }
    // Protocols such as "http" write the body into the attachment instead: the copies take it
    // (and the request header), and the main call, which serializes again, gets its attachment
    // back as it was (empty: those protocols refuse a message and an attachment together).
    const bool is_body_in_attachment =
        cntl->_request_buf.empty() && cntl->request_attachment().size() > attachment_bytes_before;
    std::vector<std::unique_ptr<Controller>> copies;
    for (size_t i = 0; i < mirrors.size(); ++i) {
        std::unique_ptr<Controller> copy(new Controller);
        copy->ApplyClientSettings(settings);
        copy->CopyRequestFrom(*cntl, true);
        if (cntl->has_http_request()) {
            copy->http_request() = cntl->http_request();
        }
        copies.push_back(std::move(copy));
    }
    if (is_body_in_attachment) {
        cntl->request_attachment().clear();
    }
    const CallId cid = cntl->call_id();
    const bool is_raw = cntl->is_raw_method_mode();
    channel->CallMethod(method, cntl, request, response, done != nullptr ? done : DoNothing());
    for (size_t i = 0; i < mirrors.size(); ++i) {
        if (VerifyMirrorChannel(mirrors[i]) == nullptr) {
            continue;
        }
        Controller* copy = copies[i].release();
        google::protobuf::Closure* copy_done = new internal::StdFunctionClosure(
            [copy] {
                if (copy->Failed()) {
                    LOG(WARNING) << "Mirror request failed: " << copy->ErrorText();
                }
                delete copy;
            },
            true);
        mirrors[i]->CallMethod(method, copy, is_raw ? request : nullptr, nullptr, copy_done);
    }
    if (done == nullptr) {
        Join(cid);
    }
}

// ------------------------------------------------------------------------------ state queries

int Channel::Weight() { return _lb != nullptr ? _lb->Weight() : 0; }

int Channel::CheckHealth() {
    if (_lb_with_naming != nullptr) {
        DynamicChannelPtr dynamic_channel = _lb_with_naming->DynamicChannel();
        if (dynamic_channel && dynamic_channel->health()) {
            return dynamic_channel->CheckHealth();
        }
    }
    SocketUniquePtr socket;
    if (_lb == nullptr) {
        return Socket::Address(_server_id, &socket) == 0 ? 0 : -1;
    }
    LoadBalancer::SelectIn in;
    in.begin_time_us = 0;
    in.changable_weights = false;
    in.has_request_code = true;
    in.request_code = 0;
    in.excluded = nullptr;
    LoadBalancer::SelectOut out(&socket);
    return _lb->SelectServer(in, &out);
}

zelno::rpc::MeshState Channel::MeshState() {
    return _options.mesh_state != MESH_STATE_OFF ? _options.mesh_state : MESH_STATE_OFF;
}

void Channel::Describe(std::ostream& os, const DescribeOptions& options) const {
    os << "{Channel ";
    if (_lb == nullptr) {
        os << "server_addr=" << _server_address;
    } else if (_options.shared_object_cache != nullptr) {
        os << "lb_ptr=" << static_cast<const void*>(_lb.get());
    } else {
        os << "lb=";
        _lb->Describe(os, options);
    }
    if (options.verbose) {
        os << " options=";
        _options.Describe(os, options);
    }
    os << '}';
}

}  // namespace rpc
}  // namespace zelno
