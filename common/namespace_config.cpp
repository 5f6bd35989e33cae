#include "common/namespace_config.h"

#include <errno.h>

#include <mutex>

namespace tovrafs {

namespace {

std::mutex g_fetcher_mutex;
NamespaceConfigFetcher* g_fetcher = nullptr;  // guarded by g_fetcher_mutex

NamespaceConfigFetcher current_fetcher() {
    std::lock_guard<std::mutex> guard(g_fetcher_mutex);
    return g_fetcher == nullptr ? NamespaceConfigFetcher() : *g_fetcher;
}

}  // namespace

void set_namespace_config_fetcher(NamespaceConfigFetcher fetcher) {
    NamespaceConfigFetcher* fresh = fetcher ? new NamespaceConfigFetcher(std::move(fetcher)) : nullptr;
    NamespaceConfigFetcher* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_fetcher_mutex);
        old = g_fetcher;
        g_fetcher = fresh;
    }
    delete old;
}

NamespaceConfigCache* NamespaceConfigCache::GetInstance() {
    return Singleton<NamespaceConfigCache>::get();
}

bool NamespaceConfigCache::read_local(uint64_t nsid, NamespaceConfigReadPtr* out) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    auto it = _configs.find(nsid);
    if (it == _configs.end()) {
        return false;
    }
    it->second->read(out);
    return true;
}

base::Status NamespaceConfigCache::query(uint64_t nsid, NamespaceConfigReadPtr* out) {
    NamespaceConfigReadPtr snapshot;
    if (!read_local(nsid, &snapshot)) {
        const NamespaceConfigFetcher fetch = current_fetcher();
        if (!fetch) {
            return base::Status(ENOTSUP, "no namespace config source");
        }
        std::unique_ptr<NamespaceConfig> config(new NamespaceConfig);
        base::Status st = fetch(nsid, config.get());
        if (!st.ok()) {
            return st;
        }
        // Another caller may have fetched it meanwhile; the newer answer wins.
        keep(config.release(), &snapshot);
    }
    *out = snapshot;
    if (snapshot->status() == NAMESPACE_STATUS_DELETED) {
        return base::Status(EINVAL, "namespace config invalid");
    }
    return base::Status();
}

void NamespaceConfigCache::keep(NamespaceConfig* config, NamespaceConfigReadPtr* snapshot) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    std::unique_ptr<MvccData<NamespaceConfig>>& slot = _configs[config->nsid()];
    if (slot == nullptr) {
        slot.reset(new MvccData<NamespaceConfig>(config));
    } else {
        slot->write(config);
    }
    if (snapshot != nullptr) {
        slot->read(snapshot);
    }
}

base::Status NamespaceConfigCache::put(const NamespaceConfig& config) {
    keep(new NamespaceConfig(config), nullptr);
    return base::Status();
}

}  // namespace tovrafs
