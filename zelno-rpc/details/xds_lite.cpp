#include "zelno-rpc/details/xds_lite.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include <gflags/gflags.h>
#include <rapidjson/document.h>

#include "base/logging.h"
#include "base/strings/percent_encoding.h"
#include "protobuf-json/src/json_to_pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/mesh_env.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

DEFINE_int64(wait_completed_xds_configure_timeout_s, 60,
             "Wait completed xds configure timeout second");
DECLARE_int32(ns_access_interval);

namespace zelno {
namespace rpc {

namespace {

// The naming agent's HTTP side, which lists the sidecar of every pod of the host.
const char kNamingAgentHttpAddress[] = "127.0.0.1:795";

pthread_once_t s_init_once = PTHREAD_ONCE_INIT;
std::atomic<int>* s_wait_sidecar_zutex = nullptr;
std::atomic<Channel*> s_sidecar_chan{nullptr};
std::atomic<int32_t> s_sidecar_check_interval_us{0};
std::string* s_pod_name = nullptr;
std::string* s_namespace_name = nullptr;
std::string* s_sidecar_address = nullptr;

void SetState(SidecarState state) {
    s_wait_sidecar_zutex->store(state, std::memory_order_release);
    ::zthread::zutex_wake_all(s_wait_sidecar_zutex);
}

// An HTTP channel to address with the mesh call timeout; null when it cannot be made.
Channel* NewHttpChannel(const std::string& address) {
    ChannelOptions options;
    options.protocol = PROTOCOL_HTTP;
    options.timeout_ms = FLAGS_call_mesh_timeout_ms;
    Channel* channel = new Channel;
    if (channel->Init(address.c_str(), &options) != 0) {
        delete channel;
        return nullptr;
    }
    return channel;
}

// A search thread that cannot go on: queries must not wait for it.
void GiveUpSearch() { SetState(None); }

// Sleeps the search interval; false (logged) when the sleep fails.
bool SleepInterval() {
    if (zthread_usleep(static_cast<uint64_t>(s_sidecar_check_interval_us.load())) != 0) {
        LOG(ERROR) << "Fail to sleep, errno" << errno << ", " << strerror(errno);
        return false;
    }
    return true;
}

void InitOnce() {
    void* word = ::zthread::zutex_create();
    if (word == nullptr) {
        return;
    }
    s_wait_sidecar_zutex = static_cast<std::atomic<int>*>(word);
    s_wait_sidecar_zutex->store(None);
    s_sidecar_address = new std::string(XDSLite::ResolveSidecarAddrFromEnv());
    zthread_t tid;
    if (!s_sidecar_address->empty()) {
        if (!IsLocalSidecarAddress(*s_sidecar_address)) {
            LOG(ERROR) << "Refuse the sidecar address " << *s_sidecar_address
                       << ": a sidecar must be on this host";
            return;
        }
        s_wait_sidecar_zutex->store(SearchingStartup);
        if (zthread_start_background(&tid, nullptr, WaitSidecarForever,
                                     const_cast<char*>(s_sidecar_address->c_str())) != 0) {
            LOG(WARNING) << "Start zthread WaitSidecarForever failed, errno:" << errno;
            s_wait_sidecar_zutex->store(None);
        }
        return;
    }
    const char* pod = getenv("KUBERNETES_POD_NAME");
    const char* name_space = getenv("KUBERNETES_NAMESPACE");
    if (pod != nullptr || name_space != nullptr) {
        if (pod == nullptr || name_space == nullptr) {
            return;
        }
        s_pod_name = new std::string(pod);
        s_namespace_name = new std::string(name_space);
    } else {
        const char* container = getenv("CORVEX_CONTAINER_ID");
        if (container == nullptr) {
            return;
        }
        const char* corvex_namespace = getenv("CORVEX_NAMESPACE");
        s_pod_name = new std::string(container);
        s_namespace_name =
            new std::string(corvex_namespace != nullptr ? corvex_namespace : "corvex");
    }
    s_wait_sidecar_zutex->store(SearchingStartup);
    if (zthread_start_background(&tid, nullptr, FindSidecarFromNamingAgentForever, nullptr) != 0) {
        LOG(WARNING) << "Start zthread FindSidecarFromNamingAgentForever failed, errno:" << errno;
        s_wait_sidecar_zutex->store(None);
    }
}

// The sidecar's address for this pod in the naming agent's list, or "" (logged when the list is
// malformed).
std::string SidecarOfPod(const std::string& body) {
    rapidjson::Document document;
    document.Parse(body.c_str(), body.size());
    if (document.HasParseError()) {
        LOG(WARNING) << "Invalid json format:" << body;
        return std::string();
    }
    if (!document.IsObject()) {
        LOG(WARNING) << "Invalid json format:" << body;
        return std::string();
    }
    const std::string key = *s_namespace_name + "/" + *s_pod_name;
    auto entry = document.FindMember(key.c_str());
    if (entry == document.MemberEnd()) {
        return std::string();
    }
    if (!entry->value.IsObject()) {
        LOG(WARNING) << "Invalid value type, pod_key:" << key << " json:" << body;
        return std::string();
    }
    auto address = entry->value.FindMember("Address");
    if (address == entry->value.MemberEnd() || !address->value.IsString()) {
        LOG(WARNING) << "Invalid address, pod_key:" << key << " json:" << body;
        return std::string();
    }
    return std::string(address->value.GetString(), address->value.GetStringLength());
}

}  // namespace

std::string XDSLite::ResolveSidecarAddrFromEnv() {
    for (const char* name : {"MESH_SIDECAR_ADMIN_ADDRESS", "MESH_ZNS_ADDRESS"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return value;
        }
    }
    const char* port = getenv("ENVOY_ADMIN_PORT");
    if (port != nullptr && port[0] != '\0') {
        return std::string("127.0.0.1:") + port;
    }
    return std::string();
}

void XDSLite::XDSLiteInit() { pthread_once(&s_init_once, InitOnce); }

SidecarState XDSLite::State() {
    return s_wait_sidecar_zutex == nullptr
               ? None
               : static_cast<SidecarState>(s_wait_sidecar_zutex->load(std::memory_order_acquire));
}

void StartSidecarSearchingForever() {
    SetState(SearchingForever);
    const int64_t interval_us = static_cast<int64_t>(FLAGS_ns_access_interval) * 1000000;
    s_sidecar_check_interval_us.store(
        static_cast<int32_t>(interval_us < 1000 ? 1000 : (interval_us > INT32_MAX ? INT32_MAX
                                                                                  : interval_us)));
}

bool CheckSidecarReady(Controller& cntl) {
    cntl.http_request().uri().SetHttpURL("/ready");
    s_sidecar_chan.load()->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    if (!cntl.Failed() && cntl.http_response().status_code() == 200) {
        LOG(INFO) << "Sidecar:" << cntl.remote_side() << " is ready";
        SetState(Ready);
        return true;
    }
    LOG(INFO) << "Sidecar is not ready, error:" << cntl.ErrorText();
    return false;
}

void* WaitSidecarForever(void* arg) {
    const std::string address(static_cast<const char*>(arg));
    Channel* channel = NewHttpChannel(address);
    if (channel == nullptr) {
        GiveUpSearch();
        return nullptr;
    }
    s_sidecar_chan.store(channel);
    LOG(INFO) << "Create channel to sidecar:" << address;
    for (;;) {
        Controller cntl;
        if (CheckSidecarReady(cntl)) {
            return nullptr;
        }
        if (XDSLite::State() != SearchingForever) {
            StartSidecarSearchingForever();
        }
        if (!SleepInterval()) {
            return nullptr;
        }
    }
}

void* FindSidecarFromNamingAgentForever(void*) {
    Channel* agent = NewHttpChannel(kNamingAgentHttpAddress);
    if (agent == nullptr) {
        GiveUpSearch();
        return nullptr;
    }
    std::unique_ptr<Channel> agent_owner(agent);
    for (;;) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/mesh/envoy/list");
        agent->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        std::string address;
        if (!cntl.Failed()) {
            address = SidecarOfPod(cntl.response_attachment().to_string());
        }
        if (!address.empty() && !IsLocalSidecarAddress(address)) {
            LOG(WARNING) << "Refuse the sidecar address " << address
                         << " from the naming agent: a sidecar must be on this host";
            address.clear();
        }
        if (!address.empty()) {
            LOG(INFO) << "Get sidecar addr from naming agent:" << address;
            // Kept for the life of the process: the search thread may outlive this frame.
            std::string* kept = new std::string(address);
            return WaitSidecarForever(const_cast<char*>(kept->c_str()));
        }
        if (XDSLite::State() != SearchingForever) {
            StartSidecarSearchingForever();
        }
        if (!SleepInterval()) {
            return nullptr;
        }
    }
}

XDSLite::ErrorCode XDSLite::Query(const std::string& service_name,
                                  const std::string& last_version,
                                  mesh::MeshServiceDiscoveryInfo& msdi) {
    XDSLiteInit();
    if (s_wait_sidecar_zutex == nullptr) {
        return SidecarNotFound;
    }
    int state = s_wait_sidecar_zutex->load(std::memory_order_acquire);
    while (state == SearchingStartup) {
        ::zthread::zutex_wait(s_wait_sidecar_zutex, SearchingStartup, nullptr);
        state = s_wait_sidecar_zutex->load(std::memory_order_acquire);
    }
    if (state != Ready) {
        return SidecarNotFound;
    }
    Controller cntl;
    const std::string uri = "/mesh_service_discovery?zns_name=" +
                            base::PercentEncode(service_name, false) +
                            "&last_mesh_version=" + base::PercentEncode(last_version, false);
    cntl.http_request().uri().SetHttpURL(uri);
    s_sidecar_chan.load()->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    if (cntl.Failed()) {
        const int status = cntl.http_response().status_code();
        if (cntl.ErrorCode() == EHTTP && status < 500) {
            if (status == 304) {
                ResetLastRecvIncompletedXdsConfigureTime();
                return NotModified;
            }
            if (status == 307) {
                const int64_t now = time(nullptr);
                if (_last_recv_incompleted_xds_configure_time_s == 0) {
                    _last_recv_incompleted_xds_configure_time_s = now;
                    return NotModified;
                }
                if (now - _last_recv_incompleted_xds_configure_time_s >
                    FLAGS_wait_completed_xds_configure_timeout_s) {
                    return ServiceNotFound;
                }
                return NotModified;
            }
            ResetLastRecvIncompletedXdsConfigureTime();
            return ServiceNotFound;
        }
        LOG(WARNING) << "Query sidecar failed, url:" << uri << " error:" << cntl.ErrorText();
        ResetLastRecvIncompletedXdsConfigureTime();
        return SidecarError;
    }
    Json2PbOptions options;
    options.convert_string_to_int64 = true;
    std::string error;
    if (!JsonToProtoMessage(cntl.response_attachment().to_string(), &msdi, options, &error)) {
        LOG(ERROR) << "Parse json failed: " << error;
        return SidecarError;
    }
    if (!error.empty()) {
        LOG(WARNING) << "Parse json success with error: " << error;
    }
    return Success;
}

}  // namespace rpc
}  // namespace zelno
