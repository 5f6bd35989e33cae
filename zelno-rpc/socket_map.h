// zelno::rpc::SocketMap: lets every client channel that talks to one server with the same
// connection settings share one main connection.
//
// A key (the peer, RDMA use, TLS options and authenticator) maps to one socket and the count of
// users holding it. The first Insert of a key creates the socket; later ones add a user; removing
// the last user closes the socket at once or, with a deferred close, after a grace period during
// which an Insert takes it back. A watcher zthread closes idle pooled connections and the entries
// whose grace period has passed.
//
// Main sockets made through the process-wide client-side map are health-checked
// (health_check_interval) and revived under their id, so a channel keeps its id across a server's
// restart. Every operation is thread-safe; the map is one mutex over a hash map, and socket
// creation runs under it so that two channels inserting one new key make one socket.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <iosfwd>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/containers/flat_map.h"
#include "base/endpoint.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/ssl_option.h"
#include "zthread/types.h"

namespace zvar {
template <typename T>
class PassiveStatus;
}  // namespace zvar

namespace zelno {
namespace rpc {

DECLARE_int32(health_check_interval);
DECLARE_int32(idle_timeout_second);
DECLARE_int32(defer_close_second);
DECLARE_bool(show_socketmap_in_vars);

class Authenticator;

// The key of a shared connection. Keys with equal fields share one connection; TLS settings
// count only when TLS is enabled, and authenticators are compared by address.
struct SocketMapKey {
    explicit SocketMapKey(const base::EndPoint& peer) : peer(peer), use_rdma(false), auth(nullptr) {}
    SocketMapKey(const base::EndPoint& peer, bool use_rdma, const ChannelSSLOptions& ssl_options,
                 const Authenticator* auth)
        : peer(peer), use_rdma(use_rdma), ssl_options(ssl_options), auth(auth) {}

    base::EndPoint peer;
    bool use_rdma;
    ChannelSSLOptions ssl_options;
    // Not owned.
    const Authenticator* auth;
};

// Makes the socket of a new key.
class SocketCreator {
public:
    virtual ~SocketCreator() {}
    // 0 with the new socket's id in *id, or non-zero. Takes over options.ssl_ctx when
    // options.owns_ssl_ctx is set, also on failure.
    virtual int CreateSocket(const SocketOptions& options, SocketId* id) = 0;
};

struct SocketMapOptions {
    SocketMapOptions()
        : socket_creator(nullptr), suggested_map_size(1024), idle_timeout_second_dynamic(nullptr),
          idle_timeout_second(0), defer_close_second_dynamic(nullptr), defer_close_second(0) {}

    // Required; owned by the map from Init on.
    SocketCreator* socket_creator;
    // Initial number of buckets.
    size_t suggested_map_size;
    // When set, read at every use instead of idle_timeout_second.
    const int* idle_timeout_second_dynamic;
    // Pooled connections idle this long are closed; nothing is closed when not positive.
    int idle_timeout_second;
    // When set, read at every use instead of defer_close_second.
    const int* defer_close_second_dynamic;
    // Grace period of a connection nobody uses; closed at once when not positive.
    int defer_close_second;
};

class SocketMap {
public:
    // The 16-byte digest of a key and its peer: what the map stores instead of the key.
    struct SocketMapKeyChecksum {
        base::EndPoint peer;
        unsigned char checksum[16];
    };

    SocketMap();
    // Stops the watcher; connections still used are logged at ERROR and closed.
    ~SocketMap();

    // 0, or -1 (logged): initialised already, no socket creator, no memory, no watcher zthread.
    int Init(const SocketMapOptions& options);

    // 0 with the shared socket's id in *id (a new socket for a new key, or for a key whose socket
    // failed without health checking); -1 when the socket or its TLS context cannot be made.
    int Insert(const SocketMapKey& key, SocketId* id);
    // Drops one user of the key; expected_id INVALID_SOCKET_ID matches any socket, another id only
    // the entry's socket.
    void Remove(const SocketMapKey& key, SocketId expected_id);
    // 0 with the socket's id when the key is present (no user is added), else -1.
    int Find(const SocketMapKey& key, SocketId* id);

    // The ids, or peers, of every entry, used or not.
    void List(std::vector<SocketId>* ids);
    void List(std::vector<base::EndPoint>* peers);
    // The peers of entries nobody has used for at least defer_us microseconds.
    void ListOrphans(int64_t defer_us, std::vector<base::EndPoint>* out);

    // "count=<entries>".
    void Print(std::ostream& os);

    const SocketMapOptions& options() const { return _options; }

private:
    struct SingleConnection {
        int ref_count;
        // Holds one reference.
        Socket* socket;
        // CPU clock, when the last user left with a deferred close; 0 while used.
        int64_t no_ref_us;
    };
    struct Checksum2Hash {
        size_t operator()(const SocketMapKeyChecksum& key) const;
    };
    struct ChecksumEqual {
        bool operator()(const SocketMapKeyChecksum& a, const SocketMapKeyChecksum& b) const;
    };
    typedef base::FlatMap<SocketMapKeyChecksum, SingleConnection, Checksum2Hash, ChecksumEqual>
        Map;

    SocketMap(const SocketMap&) = delete;
    SocketMap& operator=(const SocketMap&) = delete;

    void RemoveInternal(const SocketMapKeyChecksum& key, SocketId expected_id,
                        bool remove_orphan);
    void ListOrphanKeys(int64_t defer_us, std::vector<SocketMapKeyChecksum>* out);
    // Exposes the map as a metric when show_socketmap_in_vars asks for it; called unlocked.
    void ShowSocketMapInZvarIfNeeded();
    static void* RunWatchConnections(void* arg);
    void WatchConnections();
    int idle_timeout_second() const;
    int defer_close_second() const;

    SocketMapOptions _options;
    base::Lock _mutex;
    Map _map;
    bool _exposed_in_zvar;
    zvar::PassiveStatus<std::string>* _this_map_zvar;
    bool _has_close_idle_thread;
    zthread_t _close_idle_thread;
};

// The 16-byte digest of a key, as the map stores it.
void ComputeSocketMapKeyChecksum(const SocketMapKey& key, SocketMap::SocketMapKeyChecksum* out);

// The creator of the client-side map: main sockets health-checked every health_check_interval
// seconds, made by the client-side input messenger.
class GlobalSocketCreator : public SocketCreator {
public:
    int CreateSocket(const SocketOptions& options, SocketId* id) override;
};

// The client-side map, or null before its first use.
SocketMap* get_client_side_socket_map();
// The client-side map, created on first use (the process ends when it cannot be).
SocketMap* get_or_new_client_side_socket_map();

// The operations on the client-side map.
int SocketMapInsert(const SocketMapKey& key, SocketId* id);
// -1 before the map exists.
int SocketMapFind(const SocketMapKey& key, SocketId* id);
void SocketMapRemove(const SocketMapKey& key);
// Empty before the map exists.
void SocketMapList(std::vector<SocketId>* ids);

}  // namespace rpc
}  // namespace zelno
