#include "zelno-rpc/policy/passive_healthy_checker.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "base/clock.h"
#include "base/logging.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/excluded_servers.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/socket.h"
#include "zthread/log_every_second.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// " endpoint:<ip:port>" while the socket can still be found, else nothing.
std::string EndpointOf(SocketId id) {
    SocketUniquePtr socket;
    if (Socket::AddressFailedAsWell(id, &socket) < 0 || socket == nullptr) {
        return std::string();
    }
    return base::endpoint2str(socket->remote_side()).c_str();
}

}  // namespace

class PassiveHealthyChecker::Recorder {
public:
    explicit Recorder(PassiveHealthyChecker* checker) : _checker(checker) {
        _timer_arg.checker = checker;
        _timer_arg.id = INVALID_SOCKET_ID;
    }

    // The callback never outlives the argument it reads.
    ~Recorder() {
        const zthread_timer_t timer = unbroken_timer.exchange(0);
        if (timer != 0) {
            while (zthread_timer_del(timer) == 1) {
                usleep(100);
            }
        }
    }

    bool Feedback(const LoadBalancer::CallInfo& info) {
        return WhetherBroken(info) && MarkAsBroken(info);
    }

    // Counts a gateway failure; true once the consecutive ones reach the configured number.
    bool WhetherBroken(const LoadBalancer::CallInfo& info) {
        const Controller* cntl = info.controller;
        const int code = cntl->ErrorCode();
        bool gateway_failure = false;
        switch (code) {
        case EHTTP:
            gateway_failure = cntl->has_http_response() &&
                              const_cast<Controller*>(cntl)->http_response().status_code() > 499;
            break;
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EINVAL:
        case ETIMEDOUT:
        case ERPCTIMEDOUT:
            gateway_failure = true;
            break;
        default:
            break;
        }
        if (!gateway_failure) {
            return false;
        }
        const int count = consecutive_gateway_failure_cnt.fetch_add(1) + 1;
        return static_cast<uint32_t>(count) >= _checker->_consecutive_gateway_failure;
    }

    bool MarkAsBroken(const LoadBalancer::CallInfo& info) {
        if (broken.load()) {
            // A probe or a call that reached the ejected server failed again: a longer ejection.
            BrokenAndCreateZthreadTimer(info);
            return false;
        }
        const int n = _checker->_servers_size.load();
        if (n <= 0) {
            return false;
        }
        const int ejected = _checker->_broken_servers_size.fetch_add(1) + 1;
        if (ejected > n * _checker->_max_ejection_percent) {
            _checker->_broken_servers_size.fetch_sub(1);
            ZTHREAD_LOG_EVERY_SECOND(WARNING)
                << "[phc] Reach max ejection percent:" << _checker->_max_ejection_percent
                << " endpoint:" << EndpointOf(info.server_id);
            return false;
        }
        bool expected = false;
        if (!broken.compare_exchange_strong(expected, true)) {
            _checker->_broken_servers_size.fetch_sub(1);
            return false;
        }
        return BrokenAndCreateZthreadTimer(info);
    }

    bool BrokenAndCreateZthreadTimer(const LoadBalancer::CallInfo& info) {
        if (unbroken_timer.load() != 0) {
            return false;
        }
        const int k = consecutive_broken_cnt.fetch_add(1) + 1;
        broken_cnt.fetch_add(1);
        const int64_t now_ms = base::gettimeofday_ms();
        start_broken_ms = now_ms;
        stop_broken_ms = now_ms + static_cast<uint32_t>(static_cast<uint32_t>(k) *
                                                        _checker->_base_ejection_time_ms);
        _timer_arg.id = info.server_id;
        zthread_timer_t timer = 0;
        if (zthread_timer_add(&timer, base::milliseconds_to_timespec(stop_broken_ms.load()),
                              HandleTimeoutUnBrokenServer, &_timer_arg) != 0) {
            LOG(ERROR) << "[phc] Fail to Add UnBroken Server timer SocketId:" << info.server_id;
            return true;
        }
        zthread_timer_t none = 0;
        if (!unbroken_timer.compare_exchange_strong(none, timer)) {
            zthread_timer_del(timer);
        }
        return true;
    }

    void UnBrokenDueRecover() {
        bool expected = true;
        if (!broken.compare_exchange_strong(expected, false)) {
            return;
        }
        consecutive_broken_cnt = 0;
        consecutive_gateway_failure_cnt = 0;
        start_broken_ms = 0;
        stop_broken_ms = 0;
        zthread_timer_t timer = unbroken_timer.load();
        // While the callback runs it clears the field itself.
        if (timer != 0 && zthread_timer_del(timer) != 1) {
            unbroken_timer.compare_exchange_strong(timer, 0);
        }
    }

    void UnBrokenDueTimeout() { unbroken_timer = 0; }

    std::atomic<bool> broken{false};
    std::atomic<int> consecutive_broken_cnt{0};
    std::atomic<int> broken_cnt{0};
    std::atomic<int> consecutive_gateway_failure_cnt{0};
    std::atomic<int64_t> start_broken_ms{0};
    std::atomic<int64_t> stop_broken_ms{0};
    std::atomic<zthread_timer_t> unbroken_timer{0};

private:
    struct TimerArg {
        PassiveHealthyChecker* checker;
        SocketId id;
    };

    static void HandleTimeoutUnBrokenServer(void* arg) {
        TimerArg* timer_arg = static_cast<TimerArg*>(arg);
        timer_arg->checker->TimeoutUnBrokenServer(timer_arg->id);
    }

    PassiveHealthyChecker* _checker;
    TimerArg _timer_arg;
};

PassiveHealthyChecker::PassiveHealthyChecker(SharedLoadBalancer* lb,
                                             const mesh::PassiveHealthyCheckConfig* config_in)
    : _lb(lb), _servers_size(0), _broken_servers_size(0), _broken_servers(new BrokenServers) {
    const mesh::PassiveHealthyCheckConfig& config =
        config_in != nullptr ? *config_in : mesh::PassiveHealthyCheckConfig::default_instance();
    _base_ejection_time_ms = config.base_ejection_time_ms();
    _consecutive_gateway_failure = config.consecutive_gateway_failure();
    _max_ejection_percent = config.max_ejection_percent();
    _healthy_panic_threshold = config.healthy_panic_threshold();
    _detect_with_mirror_request = config.detect_with_mirror_request();
}

PassiveHealthyChecker::~PassiveHealthyChecker() {
    std::unordered_map<SocketId, Entry> recorders;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        recorders.swap(_recorders);
    }
}

void PassiveHealthyChecker::OnRpcBegin(LoadBalancer::SelectIn& in) {
    if (in.excluded == nullptr) {
        return;
    }
    const int n = _servers_size.load();
    const int b = _broken_servers_size.load();
    if (n > 0 && n - b > n * _healthy_panic_threshold) {
        in.excluded->set_broken_servers(_broken_servers);
        return;
    }
    in.excluded->set_broken_servers(nullptr);
    if (b > 0) {
        ZTHREAD_LOG_EVERY_SECOND(WARNING)
            << "[phc] Trigger healthy panic threshold policy and disable passive healthy "
               "temporarily healthy_panic_threshold="
            << _healthy_panic_threshold << " servers_size=" << n << " broken_size=" << b
            << " healthy_size=" << n - b;
    }
}

int PassiveHealthyChecker::SelectServer(LoadBalancer::SelectIn& in, LoadBalancer::SelectOut* out) {
    SocketId id;
    {
        std::lock_guard<base::Mutex> guard(_broken_servers->_mutex);
        if (_broken_servers->_detect.empty()) {
            return EHOSTDOWN;
        }
        id = *_broken_servers->_detect.begin();
        _broken_servers->_detect.erase(_broken_servers->_detect.begin());
    }
    return IsServerUsable(id, out->ptr) ? 0 : EHOSTDOWN;
}

void PassiveHealthyChecker::Feedback(const LoadBalancer::CallInfo& info) {
    const SocketId id = info.server_id;
    if (info.controller->Failed() && info.error_code != 0) {
        RecorderPtr recorder = GetOrCreateHealthyCheckRecorder(id);
        if (recorder->Feedback(info)) {
            Broken(id);
            LOG(WARNING) << "[phc] Broken endpoint:" << EndpointOf(id);
        }
        return;
    }
    if (IsBroken(id)) {
        UnBroken(id);
        LOG(INFO) << "[phc] UnBroken endpoint:" << EndpointOf(id);
    }
}

void PassiveHealthyChecker::UpdateServersInBatch(const std::vector<ServerId>& removed,
                                                 const std::vector<ServerId>& added) {
    _servers_size.fetch_add(OnAddedServers(added));
    _servers_size.fetch_sub(OnRemovedServers(removed));
}

HealthyChecker::ProbeType PassiveHealthyChecker::CheckIfTriggerProbe() {
    size_t waiting;
    {
        std::lock_guard<base::Mutex> guard(_broken_servers->_mutex);
        waiting = _broken_servers->_detect.size();
    }
    if (waiting == 0) {
        return NONE;
    }
    return _detect_with_mirror_request ? MIRROR : SELF;
}

bool PassiveHealthyChecker::IsBroken(SocketId id) const { return _broken_servers->IsBroken(id); }

bool PassiveHealthyChecker::Broken(SocketId id) {
    std::lock_guard<base::Mutex> guard(_broken_servers->_mutex);
    return _broken_servers->_broken.insert(id).second;
}

void PassiveHealthyChecker::UnBroken(SocketId id) {
    {
        std::lock_guard<base::Mutex> guard(_broken_servers->_mutex);
        if (_broken_servers->_broken.erase(id) == 0) {
            return;
        }
        _broken_servers->_detect.erase(id);
    }
    _broken_servers_size.fetch_sub(1);
    RecorderPtr recorder = GetHealthyCheckRecorder(id);
    if (recorder != nullptr) {
        recorder->UnBrokenDueRecover();
    }
}

bool PassiveHealthyChecker::TimeoutUnBrokenServer(SocketId id) {
    {
        std::lock_guard<base::Mutex> guard(_broken_servers->_mutex);
        if (_broken_servers->_broken.count(id) == 0 ||
            !_broken_servers->_detect.insert(id).second) {
            return false;
        }
    }
    RecorderPtr recorder = GetHealthyCheckRecorder(id);
    if (recorder != nullptr && recorder->unbroken_timer.load() != 0) {
        recorder->UnBrokenDueTimeout();
        LOG(INFO) << "[phc] Broken time expired endpoint:" << EndpointOf(id);
    }
    return true;
}

PassiveHealthyChecker::RecorderPtr PassiveHealthyChecker::GetHealthyCheckRecorder(SocketId id) {
    std::lock_guard<std::mutex> guard(_mutex);
    auto it = _recorders.find(id);
    return it != _recorders.end() ? it->second.recorder : RecorderPtr();
}

int64_t PassiveHealthyChecker::EjectionTimeMs(SocketId id) {
    RecorderPtr recorder = GetHealthyCheckRecorder(id);
    return recorder != nullptr ? recorder->stop_broken_ms.load() - recorder->start_broken_ms.load()
                               : 0;
}

PassiveHealthyChecker::RecorderPtr PassiveHealthyChecker::GetOrCreateHealthyCheckRecorder(
    SocketId id) {
    std::lock_guard<std::mutex> guard(_mutex);
    Entry& entry = _recorders[id];
    if (entry.recorder == nullptr) {
        entry.recorder = std::make_shared<Recorder>(this);
    }
    return entry.recorder;
}

int PassiveHealthyChecker::OnAddedServers(const std::vector<ServerId>& servers) {
    int added = 0;
    std::lock_guard<std::mutex> guard(_mutex);
    for (const ServerId& server : servers) {
        Entry& entry = _recorders[server.id];
        if (entry.nref++ == 0) {
            entry.recorder = std::make_shared<Recorder>(this);
            ++added;
        }
    }
    return added;
}

int PassiveHealthyChecker::OnRemovedServers(const std::vector<ServerId>& servers) {
    std::vector<SocketId> gone;
    std::vector<RecorderPtr> dropped;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (const ServerId& server : servers) {
            auto it = _recorders.find(server.id);
            if (it == _recorders.end() || --it->second.nref > 0) {
                continue;
            }
            dropped.push_back(it->second.recorder);
            _recorders.erase(it);
            gone.push_back(server.id);
        }
    }
    // The recorders (and their timers) go outside the map's mutex: a timer callback may be
    // looking a recorder up at this moment.
    dropped.clear();
    int unbroken = 0;
    {
        std::lock_guard<base::Mutex> guard(_broken_servers->_mutex);
        for (const SocketId id : gone) {
            unbroken += static_cast<int>(_broken_servers->_broken.erase(id));
            _broken_servers->_detect.erase(id);
        }
    }
    _broken_servers_size.fetch_sub(unbroken);
    return static_cast<int>(gone.size());
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
