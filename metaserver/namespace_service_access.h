// NamespaceAccessGroups: the access groups of the namespaces, as the master lists them
// (NamespaceManagerService.list_namespace with query_authgroup), for the metadata server's own
// check of the calls it serves. The client applies its access mode too, but a client that skips
// it must not change a namespace it may only read.
//
// check() gives the mode of the caller's address (proto/access_mode.h) for the namespace's
// group: AUTH_MODE_FORBID refuses every call and any mode but AUTH_MODE_NONE and
// AUTH_MODE_READ_WRITE refuses changing calls, with EACCES "no permission". A namespace the
// master lists without a group, or that no listing has named yet, is not restricted; calls
// forwarded by a member of the group and in-process calls were checked where they entered.
//
// The metadata server owns one; start() refreshes it every tovrafs_metaserver_access_refresh_s
// seconds while the master tracker runs. check() may run on any thread and takes no lock.

#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/status.h"
#include "common/repeated_timer.h"
#include "proto/authorization.pb.h"
#include "proto/namespace_manager.pb.h"

DECLARE_int32(tovrafs_metaserver_access_refresh_s);

namespace zelno {
namespace rpc {
class Controller;
}  // namespace rpc
}  // namespace zelno

namespace tovrafs {

class Namespace;

class NamespaceAccessGroups {
public:
    NamespaceAccessGroups();
    // Stops the refresh.
    ~NamespaceAccessGroups();

    // Starts the periodic refresh; the first runs within a second.
    void start();
    void stop();
    // One listing from the master's leader, bounded in time; its failure is logged and the last
    // listing stays.
    void refresh();
    // Replaces what is known by the listing's namespaces and groups.
    void update(const ListNamespaceWithNameResponse& listing);

    // The check of NamespaceServiceImpl: OK, or EACCES "no permission".
    base::Status check(Namespace* ns, const zelno::rpc::Controller* cntl, bool is_change) const;

private:
    struct Entry {
        std::string name;
        AuthGroupInfo group;
    };
    typedef std::map<uint64_t, Entry> Table;

    class RefreshTimer : public RepeatedTimer<NamespaceAccessGroups> {
    protected:
        void run_timer() override { _owner->refresh(); }
        bool interval_changed() override;
    };

    // Replaced whole by update(); readers take a copy of the pointer.
    std::shared_ptr<const Table> _table;
    RefreshTimer _timer;
    bool _is_started;
};

}  // namespace tovrafs
