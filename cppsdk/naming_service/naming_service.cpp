#include "cppsdk/naming_service/naming_service.h"

#include <sys/time.h>
#include <unistd.h>

#include <random>

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/naming_service/zns_resolver.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

const char kZnsScheme[] = "zns://";

}  // namespace

NamingService NamingService::_s_instance;

void ZNSEntry::reset_pos() {
    if (addrs.size() > 1) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        std::minstd_rand random(static_cast<uint32_t>(now.tv_usec) + 1);
        pos.store(static_cast<uint32_t>(random() % addrs.size()));
    } else {
        pos.store(0);
    }
    step = 1;
}

NamingService::NamingService() {}

NamingService::~NamingService() {
    if (_is_running.exchange(false)) {
        pthread_join(_tid, nullptr);
    }
}

NamingService* NamingService::instance() { return &_s_instance; }

std::string NamingService::convert(const std::string& endpoint, bool is_failover) {
    const size_t scheme_length = sizeof(kZnsScheme) - 1;
    if (endpoint.compare(0, scheme_length, kZnsScheme) != 0) {
        return endpoint;
    }
    std::string rest = endpoint.substr(scheme_length);
    size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    SDK_LOG(SDK_LOG_INFO) << "name: " << name << ", uri: " << path;
    std::string address = instance()->znslookup(name, is_failover);
    return address.empty() ? address : address + path;
}

std::string NamingService::znslookup(const std::string& name, bool is_failover) {
    {
        TLSLockReadGuard read_guard(&_cache_lock);
        auto found = _zns_cache.find(name);
        if (found != _zns_cache.end()) {
            return next_address(&found->second, is_failover);
        }
    }
    ZNSEntry* entry = load_zns_cache(name);
    bool was_running = false;
    if (_is_running.compare_exchange_strong(was_running, true)) {
        start_naming_thread();
    }
    TLSLockReadGuard read_guard(&_cache_lock);
    return next_address(entry, is_failover);
}

std::string NamingService::next_address(ZNSEntry* entry, bool is_failover) {
    size_t count = entry->addrs.size();
    if (count == 0) {
        return std::string();
    }
    uint32_t advance = entry->step + (is_failover ? 1 : 0);
    uint32_t current = entry->pos.load();
    uint32_t next;
    do {
        next = static_cast<uint32_t>((current + advance) % count);
    } while (!entry->pos.compare_exchange_weak(current, next));
    return entry->addrs[next];
}

ZNSEntry* NamingService::load_zns_cache(const std::string& name) {
    TLSLockWriteGuard write_guard(&_cache_lock);
    auto found = _zns_cache.find(name);
    if (found != _zns_cache.end()) {
        return &found->second;
    }
    ZNSEntry* entry = &_zns_cache[name];
    get_zns_instance(name, &entry->addrs);
    entry->reset_pos();
    return entry;
}

int NamingService::get_zns_instance(const std::string& name, std::vector<std::string>* addrs) {
    addrs->clear();
    std::shared_ptr<ZnsResolver> resolver = zns_resolver();
    if (resolver == nullptr) {
        SDK_LOG(SDK_LOG_ERROR) << "Fail to get servers of '" << name
                               << "', error:no naming resolver installed";
        return -1;
    }
    std::vector<ZnsInstanceAddress> instances;
    int rc = resolver->get_instance_by_service(name, &instances);
    if (rc == kZnsFewerInstancesThanThreshold) {
        SDK_LOG(SDK_LOG_WARN) << resolver->error_to_string(rc);
    } else if (rc != 0) {
        SDK_LOG(SDK_LOG_ERROR) << "Fail to get servers of '" << name
                               << "', error:" << resolver->error_to_string(rc);
        return -1;
    }
    for (const ZnsInstanceAddress& instance : instances) {
        if (instance.status == 0) {
            addrs->push_back(instance.host_ip + ":" + std::to_string(instance.port));
        }
    }
    if (!instances.empty()) {
        SDK_LOG(SDK_LOG_INFO) << "load ZNS '" << name << "', server_num:" << addrs->size();
    } else {
        SDK_LOG(SDK_LOG_WARN) << "No server attached to '" << name << "'";
    }
    return 0;
}

void NamingService::refresh_once() {
    std::vector<std::pair<std::string, ZNSEntry*>> entries;
    {
        TLSLockReadGuard read_guard(&_cache_lock);
        for (auto& cached : _zns_cache) {
            entries.emplace_back(cached.first, &cached.second);
        }
    }
    for (auto& named : entries) {
        std::vector<std::string> addrs;
        if (get_zns_instance(named.first, &addrs) != 0) {
            continue;
        }
        bool is_changed;
        {
            TLSLockReadGuard read_guard(&_cache_lock);
            is_changed = addrs != named.second->addrs;
        }
        if (!is_changed) {
            continue;
        }
        size_t count = addrs.size();
        {
            TLSLockWriteGuard write_guard(&_cache_lock);
            named.second->addrs.swap(addrs);
            named.second->reset_pos();
        }
        SDK_LOG(SDK_LOG_INFO) << "refresh servers, zns_name:" << named.first
                              << " server_num:" << count;
    }
}

void NamingService::start_naming_thread() {
    int rc = pthread_create(&_tid, nullptr, &NamingService::thread_func, this);
    if (rc != 0) {
        // The next first lookup of a name tries again.
        SDK_LOG(SDK_LOG_ERROR) << "fail to start the naming refresh thread, error:" << rc;
        _is_running.store(false);
    }
}

void NamingService::run_naming_thread() {
    while (_is_running.load()) {
        refresh_once();
        for (int32_t second = 0; second < _refresh_interval_s && _is_running.load(); ++second) {
            sleep(1);
        }
    }
}

void* NamingService::thread_func(void* naming_service) {
    static_cast<NamingService*>(naming_service)->run_naming_thread();
    return nullptr;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
