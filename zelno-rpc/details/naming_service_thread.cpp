#include "zelno-rpc/details/naming_service_thread.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <sstream>


#include "base/containers/flat_map.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/extension.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/socket_map.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

namespace {

struct NSKey {
    const NamingService* ns;
    std::string service_name;
};

bool operator==(const NSKey& a, const NSKey& b) {
    return a.ns == b.ns && a.service_name == b.service_name;
}

struct NSKeyHasher {
    size_t operator()(const NSKey& key) const {
        uint64_t h = 0;
        for (const char c : key.service_name) {
            h = h * 101 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
        }
        h = h * 101;
        return h + reinterpret_cast<uintptr_t>(key.ns);
    }
};

struct NSKeyEqual {
    bool operator()(const NSKey& a, const NSKey& b) const { return a == b; }
};

typedef base::FlatMap<NSKey, NamingServiceThread*, NSKeyHasher, NSKeyEqual> NamingServiceMap;

std::mutex g_nsthread_map_mutex;
NamingServiceMap* g_nsthread_map = nullptr;

SocketMapKey KeyOf(const ServerNode& node, bool use_rdma) {
    return SocketMapKey(node.addr, use_rdma, ChannelSSLOptions(), nullptr);
}

void ServerNodeWithId2ServerId(const std::vector<NamingServiceThread::ServerNodeWithId>& src,
                               std::vector<ServerId>* dst, const NamingServiceFilter* filter) {
    dst->reserve(dst->size() + src.size());
    for (const NamingServiceThread::ServerNodeWithId& element : src) {
        if (filter == nullptr || filter->Accept(element.node)) {
            dst->push_back(ServerId(element.id, element.node.tag));
        }
    }
}

// The start of the service name inside `url`, with the scheme copied into `protocol` (32 bytes);
// null when the url is malformed.
const char* ParseNamingServiceUrl(const char* url, char* protocol) {
    if (url == nullptr) {
        return nullptr;
    }
    size_t length = 0;
    for (; url[length] != ':'; ++length) {
        if (url[length] == '\0' || length >= 31) {
            return nullptr;
        }
        protocol[length] = url[length];
    }
    protocol[length] = '\0';
    if (url[length + 1] != '/' || url[length + 2] != '/') {
        return nullptr;
    }
    return url + length + 3;
}

}  // namespace

bool operator<(const NamingServiceThread::ServerNodeWithId& a,
               const NamingServiceThread::ServerNodeWithId& b) {
    return a.id != b.id ? a.id < b.id : a.node < b.node;
}

// ---------------------------------------------------------------------------------- Actions

NamingServiceThread::Actions::Actions(NamingServiceThread* owner)
    : _owner(owner), _has_wait_error(false), _wait_error(0) {
    CHECK_EQ(0, zthread_id_create(&_wait_id, nullptr, nullptr));
}

NamingServiceThread::Actions::~Actions() {
    for (const ServerNode& node : _last_servers) {
        SocketMapRemove(KeyOf(node, _owner->_options.use_rdma));
    }
    EndWait(0);
}

void NamingServiceThread::Actions::AddServers(const std::vector<ServerNode>&) {
    // The thread works on complete lists only; an incremental source is a programming error.
    abort();
}

void NamingServiceThread::Actions::RemoveServers(const std::vector<ServerNode>&) { abort(); }

void NamingServiceThread::Actions::ResetServers(const std::vector<ServerNode>& servers) {
    _servers.assign(servers.begin(), servers.end());
    std::sort(_servers.begin(), _servers.end());
    const size_t before = _servers.size();
    _servers.erase(std::unique(_servers.begin(), _servers.end()), _servers.end());
    if (_servers.size() != before) {
        LOG(WARNING) << "Removed " << before - _servers.size() << " duplicated servers";
    }

    _added.clear();
    std::set_difference(_servers.begin(), _servers.end(), _last_servers.begin(),
                        _last_servers.end(), std::back_inserter(_added));
    _removed.clear();
    std::set_difference(_last_servers.begin(), _last_servers.end(), _servers.begin(),
                        _servers.end(), std::back_inserter(_removed));

    const bool use_rdma = _owner->_options.use_rdma;
    _added_sockets.clear();
    for (const ServerNode& node : _added) {
        ServerNodeWithId with_id;
        with_id.node = node;
        CHECK_EQ(0, SocketMapInsert(KeyOf(node, use_rdma), &with_id.id)) << node;
        _added_sockets.push_back(with_id);
    }
    _removed_sockets.clear();
    for (const ServerNode& node : _removed) {
        ServerNodeWithId with_id;
        with_id.node = node;
        CHECK_EQ(0, SocketMapFind(KeyOf(node, use_rdma), &with_id.id)) << node;
        _removed_sockets.push_back(with_id);
    }

    _sockets.clear();
    if (_removed_sockets.empty()) {
        _sockets = _owner->_last_sockets;
    } else {
        std::sort(_removed_sockets.begin(), _removed_sockets.end());
        std::set_difference(_owner->_last_sockets.begin(), _owner->_last_sockets.end(),
                            _removed_sockets.begin(), _removed_sockets.end(),
                            std::back_inserter(_sockets));
    }
    if (!_added_sockets.empty()) {
        std::sort(_added_sockets.begin(), _added_sockets.end());
        const size_t middle = _sockets.size();
        _sockets.insert(_sockets.end(), _added_sockets.begin(), _added_sockets.end());
        std::inplace_merge(_sockets.begin(), _sockets.begin() + middle, _sockets.end());
    }

    {
        pthread_mutex_lock(&_owner->_mutex);
        _last_servers.swap(_servers);
        _owner->_last_sockets.swap(_sockets);
        for (const auto& entry : _owner->_watchers) {
            std::vector<ServerId> removed_ids;
            ServerNodeWithId2ServerId(_removed_sockets, &removed_ids, entry.second);
            std::vector<ServerId> added_ids;
            ServerNodeWithId2ServerId(_added_sockets, &added_ids, entry.second);
            entry.first->OnUpdatedServers(removed_ids, added_ids);
        }
        pthread_mutex_unlock(&_owner->_mutex);
    }

    for (const ServerNode& node : _removed) {
        SocketMapRemove(KeyOf(node, use_rdma));
    }
    if (!_added.empty() || !_removed.empty()) {
        std::ostringstream line;
        _owner->_ns->Describe(line, DescribeOptions());
        line << "(\"" << _owner->_service_name << "\"):";
        if (!_added.empty()) {
            line << " added " << _added.size();
        }
        if (!_removed.empty()) {
            line << " removed " << _removed.size();
        }
        LOG(INFO) << line.str();
    }
    EndWait(servers.empty() ? ENODATA : 0);
}

void NamingServiceThread::Actions::ResetServiceConf(
    const std::map<std::string, std::string>& service_conf) {
    if (service_conf == _owner->_last_service_conf) {
        return;
    }
    pthread_mutex_lock(&_owner->_mutex);
    for (const auto& entry : _owner->_watchers) {
        std::vector<ServerId> ids;
        ServerNodeWithId2ServerId(_owner->_last_sockets, &ids, entry.second);
        entry.first->OnServiceConfChanged(service_conf, ids);
    }
    _owner->_last_service_conf = service_conf;
    pthread_mutex_unlock(&_owner->_mutex);
}

void NamingServiceThread::Actions::ResetMeshConf(const MeshConf* mesh_conf) {
    if (mesh_conf == nullptr && !_owner->_has_last_mesh_conf) {
        return;
    }
    pthread_mutex_lock(&_owner->_mutex);
    for (const auto& entry : _owner->_watchers) {
        entry.first->OnMeshConfChanged(mesh_conf);
    }
    _owner->_has_last_mesh_conf = mesh_conf != nullptr;
    pthread_mutex_unlock(&_owner->_mutex);
}

int NamingServiceThread::Actions::WaitForFirstBatchOfServers() {
    if (!_has_wait_error.load(std::memory_order_acquire)) {
        zthread_id_join(_wait_id);
    }
    return _wait_error;
}

void NamingServiceThread::Actions::EndWait(int error_code) {
    if (zthread_id_trylock(_wait_id, nullptr) == 0) {
        _wait_error = error_code;
        _has_wait_error.store(true, std::memory_order_release);
        zthread_id_unlock_and_destroy(_wait_id);
    }
}

// ------------------------------------------------------------------------------------ thread

NamingServiceThread::NamingServiceThread()
    : _tid(0), _source_ns(nullptr), _ns(nullptr), _actions(this), _has_last_mesh_conf(false) {
    pthread_mutex_init(&_mutex, nullptr);
}

NamingServiceThread::~NamingServiceThread() {
    VLOG(99) << "~NamingServiceThread(" << *this << ')';
    if (_source_ns != nullptr) {
        std::lock_guard<std::mutex> guard(g_nsthread_map_mutex);
        if (g_nsthread_map != nullptr) {
            const NSKey key{_source_ns, _service_name};
            NamingServiceThread** entry = g_nsthread_map->seek(key);
            if (entry != nullptr && *entry == this) {
                g_nsthread_map->erase(key);
            }
        }
    }
    if (_tid != 0) {
        zthread_stop(_tid);
        zthread_join(_tid, nullptr);
        _tid = 0;
    }
    pthread_mutex_lock(&_mutex);
    if (!_last_sockets.empty()) {
        std::vector<ServerId> all;
        ServerNodeWithId2ServerId(_last_sockets, &all, nullptr);
        const std::vector<ServerId> none;
        for (const auto& entry : _watchers) {
            entry.first->OnUpdatedServers(all, none);
        }
    }
    _watchers.clear();
    pthread_mutex_unlock(&_mutex);
    if (_ns != nullptr) {
        _ns->Destroy();
        _ns = nullptr;
    }
    // _actions goes after this body: it gives back the connections of the last list.
}

void* NamingServiceThread::RunThis(void* arg) {
    static_cast<NamingServiceThread*>(arg)->Run();
    return nullptr;
}

void NamingServiceThread::Run() {
    int rc = _ns->RunNamingService(_service_name.c_str(), &_actions);
    if (rc != 0) {
        LOG(WARNING) << "Fail to run naming service: " << berror(rc);
        if (rc == ENODATA) {
            LOG(ERROR) << "RunNamingService should not return ENODATA, change it to ESTOP";
            rc = ESTOP;
        }
        _actions.EndWait(rc);
    }
}

int NamingServiceThread::Start(const NamingService* naming_service,
                               const std::string& service_name,
                               const GetNamingServiceThreadOptions* options) {
    if (naming_service == nullptr) {
        LOG(ERROR) << "Param[naming_service] is NULL";
        return -1;
    }
    _source_ns = naming_service;
    _ns = naming_service->New();
    _service_name = service_name;
    if (options != nullptr) {
        _options = *options;
    }
    _last_sockets.clear();
    if (_ns->RunNamingServiceReturnsQuickly()) {
        Run();
    } else {
        const int rc = zthread_start_urgent(&_tid, nullptr, RunThis, this);
        if (rc != 0) {
            LOG(ERROR) << "Fail to create zthread: " << berror(rc);
            return -1;
        }
    }
    return WaitForFirstBatchOfServers();
}

int NamingServiceThread::WaitForFirstBatchOfServers() {
    const int rc = _actions.WaitForFirstBatchOfServers();
    if (rc == 0) {
        return 0;
    }
    if (rc == ENODATA && _options.succeed_without_server) {
        if (_options.log_succeed_without_server) {
            LOG(WARNING) << '`' << *this
                         << "' is empty! RPC over the channel will fail until servers appear";
        }
        return 0;
    }
    LOG(ERROR) << "Fail to WaitForFirstBatchOfServers: " << berror(rc);
    return -1;
}

int NamingServiceThread::AddWatcher(NamingServiceWatcher* watcher,
                                    const NamingServiceFilter* filter) {
    if (watcher == nullptr) {
        LOG(ERROR) << "Param[watcher] is NULL";
        return -1;
    }
    pthread_mutex_lock(&_mutex);
    if (!_watchers.emplace(watcher, filter).second) {
        pthread_mutex_unlock(&_mutex);
        return -1;
    }
    if (!_last_sockets.empty()) {
        std::vector<ServerId> ids;
        ServerNodeWithId2ServerId(_last_sockets, &ids, filter);
        watcher->OnUpdatedServers(std::vector<ServerId>(), ids);
        watcher->OnServiceConfChanged(_last_service_conf, ids);
    }
    pthread_mutex_unlock(&_mutex);
    return 0;
}

int NamingServiceThread::RemoveWatcher(NamingServiceWatcher* watcher) {
    if (watcher == nullptr) {
        LOG(ERROR) << "Param[watcher] is NULL";
        return -1;
    }
    pthread_mutex_lock(&_mutex);
    const size_t erased = _watchers.erase(watcher);
    pthread_mutex_unlock(&_mutex);
    return erased != 0 ? 0 : -1;
}

void NamingServiceThread::GetBadServer(std::vector<base::EndPoint>* bad_servers) {
    pthread_mutex_lock(&_mutex);
    for (const ServerNodeWithId& element : _last_sockets) {
        SocketUniquePtr socket;
        if (Socket::AddressFailedAsWell(element.id, &socket) == 1) {
            bad_servers->push_back(socket->remote_side());
        }
    }
    pthread_mutex_unlock(&_mutex);
}

void NamingServiceThread::Describe(std::ostream& os, const DescribeOptions& options) const {
    if (_ns != nullptr) {
        _ns->Describe(os, options);
    } else {
        os << "null";
    }
    os << "://" << _service_name;
}

std::ostream& operator<<(std::ostream& os, const NamingServiceThread& thread) {
    DescribeOptions options;
    options.verbose = true;
    options.use_html = false;
    options.verbose_level = 5;
    options.show_class_type = true;
    thread.Describe(os, options);
    return os;
}

int GetNamingServiceThread(boost::intrusive_ptr<NamingServiceThread>* thread, const char* url,
                           const GetNamingServiceThreadOptions* options) {
    char protocol[32];
    const char* const service_name = ParseNamingServiceUrl(url, protocol);
    if (service_name == nullptr) {
        LOG(ERROR) << "Invalid naming service url=" << (url != nullptr ? url : "null");
        return -1;
    }
    const NamingService* source = NamingServiceExtension()->Find(protocol);
    if (source == nullptr) {
        LOG(ERROR) << "Unknown protocol=" << protocol;
        return -1;
    }
    const NSKey key{source, service_name};
    boost::intrusive_ptr<NamingServiceThread> found;
    {
        std::unique_lock<std::mutex> lock(g_nsthread_map_mutex);
        if (g_nsthread_map == nullptr) {
            NamingServiceMap* map = new (std::nothrow) NamingServiceMap;
            if (map == nullptr) {
                LOG(ERROR) << "Fail to new g_nsthread_map";
                return -1;
            }
            if (map->init(64, 80) != 0) {
                delete map;
                LOG(ERROR) << "Fail to init g_nsthread_map";
                return -1;
            }
            g_nsthread_map = map;
        }
        NamingServiceThread*& entry = (*g_nsthread_map)[key];
        if (entry != nullptr) {
            // A count of 0 means the thread is in its destructor, waiting for this lock.
            if (entry->AddRefIfAlive()) {
                found.reset(entry, false);
            } else {
                entry = nullptr;
            }
        }
        if (found == nullptr) {
            NamingServiceThread* created = new (std::nothrow) NamingServiceThread;
            if (created == nullptr) {
                LOG(ERROR) << "Fail to new NamingServiceThread";
                return -1;
            }
            entry = created;
            boost::intrusive_ptr<NamingServiceThread> fresh(created);
            lock.unlock();
            if (fresh->Start(source, service_name, options) != 0) {
                LOG(ERROR) << "Fail to start NamingServiceThread";
                {
                    std::lock_guard<std::mutex> guard(g_nsthread_map_mutex);
                    NamingServiceThread** current = g_nsthread_map->seek(key);
                    if (current != nullptr && *current == created) {
                        g_nsthread_map->erase(key);
                    }
                }
                return -1;
            }
            thread->swap(fresh);
            return 0;
        }
    }
    if (found->WaitForFirstBatchOfServers() != 0) {
        return -1;
    }
    thread->swap(found);
    return 0;
}

void GetAllBadServers(std::map<std::string, std::vector<base::EndPoint>>* bad_servers) {
    std::lock_guard<std::mutex> guard(g_nsthread_map_mutex);
    if (g_nsthread_map == nullptr) {
        return;
    }
    for (auto& entry : *bad_servers) {
        entry.second.clear();
        char protocol[32];
        const char* const service_name = ParseNamingServiceUrl(entry.first.c_str(), protocol);
        if (service_name == nullptr) {
            LOG(WARNING) << "Invalid naming service url=" << entry.first;
            continue;
        }
        const NamingService* source = NamingServiceExtension()->Find(protocol);
        if (source == nullptr) {
            LOG(WARNING) << "Unknown protocol=" << protocol;
            continue;
        }
        NamingServiceThread** thread = g_nsthread_map->seek(NSKey{source, service_name});
        if (thread == nullptr || *thread == nullptr) {
            LOG(WARNING) << "naming service thread not found for url " << entry.first;
            continue;
        }
        (*thread)->GetBadServer(&entry.second);
    }
}

}  // namespace rpc
}  // namespace zelno
