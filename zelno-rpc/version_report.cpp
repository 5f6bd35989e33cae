#include "zelno-rpc/version_report.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <ctype.h>
#include <memory>
#include <mutex>
#include <string>

#include <gflags/gflags.h>
#include <google/protobuf/stubs/callback.h>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "proto/zelno/rpc/trackme.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/version.h"

namespace zelno {
namespace rpc {

DEFINE_string(trackme_server, "", "Where the TrackMe requests are sent to");

namespace {

const int TRACKME_MIN_INTERVAL_S = 30;
const int TRACKME_MAX_INTERVAL_S = 600;

std::mutex g_trackme_mutex;
std::string* g_trackme_addr = nullptr;       // guarded; set once
int64_t g_trackme_last_time = 0;             // guarded; wall clock in us
std::atomic<int> s_trackme_interval{TRACKME_MIN_INTERVAL_S};
Channel* g_trackme_chan = nullptr;           // guarded; kept for the process's life
struct BugInfo {
    TrackMeSeverity severity;
    std::string error_text;
};
BugInfo* g_bug_info = nullptr;               // guarded

int64_t ReadRpcVersion() {
    const std::string revision = VersionInfo::Revision();
    int64_t version = 0;
    for (char c : revision) {
        if (!isdigit(static_cast<unsigned char>(c))) {
            break;
        }
        version = version * 10 + (c - '0');
    }
    return version;
}

int64_t RpcVersion() {
    static const int64_t version = ReadRpcVersion();
    return version;
}

void HandleTrackMeResponse(Controller* cntl, TrackMeResponse* response) {
    std::unique_ptr<Controller> cntl_guard(cntl);
    std::unique_ptr<TrackMeResponse> response_guard(response);
    if (cntl->Failed()) {
        VLOG(99) << "Fail to access " << FLAGS_trackme_server << ", " << cntl->ErrorText();
        return;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(g_trackme_mutex);
        if (g_bug_info == nullptr) {
            g_bug_info = new BugInfo{response->severity(), response->error_text()};
            changed = true;
        } else if (g_bug_info->severity != response->severity() ||
                   g_bug_info->error_text != response->error_text()) {
            g_bug_info->severity = response->severity();
            g_bug_info->error_text = response->error_text();
            changed = true;
        }
    }
    if (changed) {
        switch (response->severity()) {
        case TrackMeOK:
            break;
        case TrackMeWarning:
            LOG(WARNING) << "Your zelno-rpc (r" << RpcVersion()
                         << ") is affected by: " << response->error_text();
            break;
        case TrackMeFatal:
            LOG(ERROR) << "Your zelno-rpc (r" << RpcVersion()
                       << ") is affected by: " << response->error_text();
            break;
        default:
            LOG(WARNING) << "Unknown severity=" << response->severity();
            break;
        }
    }
    if (response->has_new_interval()) {
        int interval = response->new_interval();
        interval = std::max(TRACKME_MIN_INTERVAL_S, std::min(TRACKME_MAX_INTERVAL_S, interval));
        if (interval != s_trackme_interval.load()) {
            s_trackme_interval.store(interval);
            VLOG(99) << "Update s_trackme_interval to " << interval;
        }
    }
}

// Called with the mutex held through `lock`; releases it before the call.
void TrackMeNow(std::unique_lock<std::mutex>* lock) {
    if (g_trackme_addr == nullptr) {
        return;
    }
    if (g_trackme_chan == nullptr) {
        std::unique_ptr<Channel> channel(new (std::nothrow) Channel);
        if (channel == nullptr) {
            LOG(FATAL) << "Fail to new trackme channel";
            return;
        }
        ChannelOptions options;
        options.connection_type = CONNECTION_TYPE_SHORT;
        if (channel->Init(FLAGS_trackme_server.c_str(), "c_murmurhash", &options) != 0) {
            LOG(WARNING) << "Fail to connect to " << FLAGS_trackme_server;
            return;
        }
        g_trackme_chan = channel.release();
    }
    const std::string address = *g_trackme_addr;
    Channel* channel = g_trackme_chan;
    lock->unlock();
    TrackMeRequest request;
    request.set_rpc_version(RpcVersion());
    request.set_server_addr(address);
    TrackMeResponse* response = new TrackMeResponse;
    Controller* cntl = new Controller;
    uint32_t hash = 0;
    base::MurmurHash3_x86_32(address.data(), static_cast<int>(address.size()), 0, &hash);
    cntl->set_request_code(hash);
    TrackMeService_Stub stub(channel);
    stub.TrackMe(cntl, &request, response,
                 google::protobuf::NewCallback(HandleTrackMeResponse, cntl, response));
}

}  // namespace

int ReadQuendaHostPort(int container_port) {
    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_dir == nullptr) {
        VLOG(99) << "Fail to get password file entry of uid=" << getuid();
        return -1;
    }
    char path[64];
    snprintf(path, sizeof(path), "%s/quenda_run/logs/env.log", pw->pw_dir);
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        VLOG(99) << "Fail to open `" << path << '\'';
        return -1;
    }
    char key[32];
    const int key_length = snprintf(key, sizeof(key), "QUENDA_HOST_PORT_%d=", container_port);
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    int result = -1;
    while ((length = getline(&line, &capacity, file)) >= 0) {
        if (length > 0 && line[length - 1] == '\n') {
            line[--length] = '\0';
        }
        if (length > key_length && strncmp(line, key, key_length) == 0) {
            result = strtol(line + key_length, nullptr, 10);
            break;
        }
    }
    free(line);
    fclose(file);
    if (result < 0) {
        VLOG(99) << "No entry starting with `" << key << "' found";
    }
    return result;
}

void SetTrackMeAddress(base::EndPoint point) {
    if (base::is_endpoint_extended(point)) {
        LOG(FATAL) << "Check failed: !base::is_endpoint_extended(point). "
                   << "support IPv4 adddress only";
    }
    std::lock_guard<std::mutex> guard(g_trackme_mutex);
    if (g_trackme_addr != nullptr) {
        return;
    }
    const int host_port = ReadQuendaHostPort(point.port);
    if (host_port > 0) {
        VLOG(99) << "Use quenda_host_port=" << host_port
                 << " instead of quenda_container_port=" << point.port;
        point.port = host_port;
    }
    g_trackme_addr = new std::string(base::endpoint2str(point).c_str());
}

void TrackMe() {
    if (FLAGS_trackme_server.empty()) {
        return;
    }
    const int64_t now_us = base::gettimeofday_us();
    std::unique_lock<std::mutex> lock(g_trackme_mutex);
    const int64_t interval_us = s_trackme_interval.load() * 1000000L;
    if (g_trackme_last_time == 0) {
        // Spreads the first reports of many processes over one interval.
        g_trackme_last_time =
            now_us + base::fast_rand_less_than(s_trackme_interval.load()) * 1000000L;
    }
    if (now_us > g_trackme_last_time + interval_us) {
        g_trackme_last_time = now_us;
        TrackMeNow(&lock);
    }
}

namespace details {

void MakeTrackMeDue() {
    std::lock_guard<std::mutex> guard(g_trackme_mutex);
    g_trackme_last_time = 1;  // long past, and not the "never decided" 0
}

int TrackMeInterval() {
    return s_trackme_interval.load();
}

}  // namespace details

}  // namespace rpc
}  // namespace zelno
