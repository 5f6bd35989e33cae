// zelno::rpc::NamingServiceThread: the one process-wide runner of a naming URL. For each pair of
// registered source prototype and service name the process runs one thread, shared by reference
// count: it clones the source, runs it (in a user-space thread of its own, or in the caller's
// thread for a quick source), sorts and de-duplicates every list, takes one shared client
// connection per new server from the socket map, and tells every watcher what was removed and
// added.
//
// Users: GetNamingServiceThread, AddWatcher; at the end RemoveWatcher and drop the reference.
// Every watcher callback runs under the thread's lock; a callback must not add or remove watchers
// of the same thread. Lock order: the process-wide thread map before a thread's own lock.

#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "zelno-rpc/describable.h"
#include "zelno-rpc/naming_service.h"
#include "zelno-rpc/naming_service_filter.h"
#include "zelno-rpc/server_id.h"
#include "zelno-rpc/shared_object.h"
#include "zthread/id.h"
#include "zthread/types.h"

namespace zelno {
namespace rpc {

// An observer of server changes of one naming-service thread. All callbacks run under the
// thread's lock; the defaults do nothing.
class NamingServiceWatcher {
public:
    virtual ~NamingServiceWatcher() {}
    virtual void OnAddedServers(const std::vector<ServerId>& servers) {}
    virtual void OnRemovedServers(const std::vector<ServerId>& servers) {}
    virtual void OnServiceConfChanged(const std::map<std::string, std::string>& service_conf,
                                      const std::vector<ServerId>& servers) {}
    virtual void OnMeshConfChanged(const MeshConf* mesh_conf) {}
    // Removals then additions, each only when non-empty.
    virtual void OnUpdatedServers(const std::vector<ServerId>& removed,
                                  const std::vector<ServerId>& added) {
        if (!removed.empty()) {
            OnRemovedServers(removed);
        }
        if (!added.empty()) {
            OnAddedServers(added);
        }
    }
};

struct GetNamingServiceThreadOptions {
    // An empty first list counts as success.
    bool succeed_without_server = false;
    // When an empty first list is accepted, log a warning.
    bool log_succeed_without_server = true;
    // The servers' connections are keyed and created as RDMA connections.
    bool use_rdma = false;
};

class NamingServiceThread : public SharedObject, public Describable {
public:
    struct ServerNodeWithId {
        ServerNode node;
        SocketId id = 0;
    };

    NamingServiceThread();
    ~NamingServiceThread() override;

    // Clones and runs `naming_service`, then waits for its first list. Only
    // GetNamingServiceThread calls it. 0 or -1 (logged).
    int Start(const NamingService* naming_service, const std::string& service_name,
              const GetNamingServiceThreadOptions* options);
    // The verdict of the first list, with the options of the user that created the thread.
    // 0 or -1; the same result every time.
    int WaitForFirstBatchOfServers();

    // The watcher gets the current servers (through `filter`, which may be null) and service
    // configuration at once. -1 for a null watcher or one registered already. Both must stay
    // valid until RemoveWatcher returns.
    int AddWatcher(NamingServiceWatcher* watcher, const NamingServiceFilter* filter);
    int AddWatcher(NamingServiceWatcher* watcher) { return AddWatcher(watcher, nullptr); }
    // 0 when it was registered, -1 otherwise. No callback is made.
    int RemoveWatcher(NamingServiceWatcher* watcher);

    NamingService* GetNamingService() const { return _ns; }
    const std::string& GetServiceName() const { return _service_name; }

    // Appends the addresses of the current servers whose connections have failed.
    void GetBadServer(std::vector<base::EndPoint>* bad_servers);

    // "<source>://<service name>".
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

private:
    class Actions : public NamingServiceActions {
    public:
        explicit Actions(NamingServiceThread* owner);
        ~Actions() override;
        void AddServers(const std::vector<ServerNode>& servers) override;
        void RemoveServers(const std::vector<ServerNode>& servers) override;
        void ResetServers(const std::vector<ServerNode>& servers) override;
        void ResetServiceConf(const std::map<std::string, std::string>& service_conf) override;
        void ResetMeshConf(const MeshConf* mesh_conf) override;

        int WaitForFirstBatchOfServers();
        // Only the first call stores its code and wakes the waiters.
        void EndWait(int error_code);

    private:
        NamingServiceThread* _owner;
        zthread_id_t _wait_id;
        std::atomic<bool> _has_wait_error;
        int _wait_error;
        std::vector<ServerNode> _last_servers;
        // Scratch space reused from one list to the next; only the source's thread touches it.
        std::vector<ServerNode> _servers;
        std::vector<ServerNode> _added;
        std::vector<ServerNode> _removed;
        std::vector<ServerNodeWithId> _sockets;
        std::vector<ServerNodeWithId> _added_sockets;
        std::vector<ServerNodeWithId> _removed_sockets;
    };

    static void* RunThis(void* arg);
    void Run();

    pthread_mutex_t _mutex;
    zthread_t _tid;
    const NamingService* _source_ns;
    NamingService* _ns;
    std::string _service_name;
    GetNamingServiceThreadOptions _options;
    std::vector<ServerNodeWithId> _last_sockets;
    Actions _actions;
    std::map<NamingServiceWatcher*, const NamingServiceFilter*> _watchers;
    std::map<std::string, std::string> _last_service_conf;
    // Whether the last reported mesh configuration carried discovery info; the holder type joins
    // with the mesh operation.
    bool _has_last_mesh_conf;
};

bool operator<(const NamingServiceThread::ServerNodeWithId& a,
               const NamingServiceThread::ServerNodeWithId& b);

std::ostream& operator<<(std::ostream& os, const NamingServiceThread& thread);

// The shared thread of `url` ("<scheme>://<service name>", scheme without regard to case), whose
// first list has arrived, into *thread (a thread it held before is released). 0, or -1 (logged)
// with *thread unchanged. `options` may be null; only the creating user's options count.
int GetNamingServiceThread(boost::intrusive_ptr<NamingServiceThread>* thread, const char* url,
                           const GetNamingServiceThreadOptions* options);

// For the bad-server page: fills the vector of every naming URL key of `bad_servers`.
void GetAllBadServers(std::map<std::string, std::vector<base::EndPoint>>* bad_servers);

}  // namespace rpc
}  // namespace zelno
