#include "zelno-rpc/excluded_servers.h"

#include <stdlib.h>

#include <mutex>
#include <new>

namespace zelno {
namespace rpc {

ExcludedServers::ExcludedServers(int capacity) {
    const size_t bytes = sizeof(SocketId) * static_cast<size_t>(capacity > 0 ? capacity : 0);
    void* storage = bytes != 0 ? malloc(bytes) : nullptr;
    if (storage != nullptr) {
        base::BoundedQueue<SocketId> ring(storage, bytes, base::OWNS_STORAGE);
        _l.swap(ring);
    }
}

ExcludedServers::~ExcludedServers() {}

ExcludedServers* ExcludedServers::Create(int capacity) {
    ExcludedServers* servers = new (std::nothrow) ExcludedServers(capacity);
    if (servers != nullptr && capacity > 0 && servers->capacity() == 0) {
        delete servers;
        return nullptr;
    }
    return servers;
}

void ExcludedServers::Destroy(ExcludedServers* servers) { delete servers; }

void ExcludedServers::Add(SocketId id) {
    std::lock_guard<base::Mutex> guard(_mutex);
    const SocketId* newest = _l.bottom();
    if (newest != nullptr && *newest == id) {
        return;
    }
    _l.elim_push(id);
}

bool ExcludedServers::IsExcluded(SocketId id) const {
    // Copied under our lock, consulted under its own: the two mutexes are never held together.
    BrokenServersPtr broken_servers;
    {
        std::lock_guard<base::Mutex> guard(_mutex);
        broken_servers = _broken_servers;
    }
    if (broken_servers != nullptr && broken_servers->IsBroken(id)) {
        return true;
    }
    std::lock_guard<base::Mutex> guard(_mutex);
    for (size_t i = 0; i < _l.size(); ++i) {
        if (*_l.bottom(i) == id) {
            return true;
        }
    }
    return false;
}

void ExcludedServers::Clear() {
    std::lock_guard<base::Mutex> guard(_mutex);
    _l.clear();
}

void ExcludedServers::set_broken_servers(const BrokenServersPtr& broken_servers) {
    std::lock_guard<base::Mutex> guard(_mutex);
    _broken_servers = broken_servers;
}

size_t ExcludedServers::size() const {
    std::lock_guard<base::Mutex> guard(_mutex);
    return _l.size();
}

}  // namespace rpc
}  // namespace zelno
