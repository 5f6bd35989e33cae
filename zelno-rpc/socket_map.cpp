#include "zelno-rpc/socket_map.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>

#include <gflags/gflags.h>
#include <openssl/ssl.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/strings/string_appendf.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "zelno-rpc/details/ssl_helper.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zvar/passive_status.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

DEFINE_int32(health_check_interval, 3, "seconds between consecutive health-checkings");
DEFINE_int32(idle_timeout_second, 10,
             "Pooled connections without data transmission for so many seconds will be closed. "
             "No effect for non-positive values");
DEFINE_int32(defer_close_second, 0,
             "Defer close of connections for so many seconds even if the connection is not used "
             "by anyone. Close immediately for non-positive values.");
DEFINE_bool(show_socketmap_in_vars, false, "[DEBUG] Describe SocketMaps in /vars");

namespace {

const bool s_health_check_interval_validated =
    RegisterFlagValidatorOrDie(&FLAGS_health_check_interval, PositiveInteger);
const bool s_idle_timeout_second_validated =
    RegisterFlagValidatorOrDie(&FLAGS_idle_timeout_second, PassValidate);
const bool s_defer_close_second_validated =
    RegisterFlagValidatorOrDie(&FLAGS_defer_close_second, PassValidate);

// Bytes of a key hashed before the certificate and its key.
const size_t CHECKSUM_BUFFER_SIZE = 1024;

SocketMap* g_socket_map = nullptr;
pthread_once_t g_socket_map_init = PTHREAD_ONCE_INIT;

void CreateClientSideSocketMap() {
    SocketMap* socket_map = new SocketMap;
    SocketMapOptions options;
    options.socket_creator = new GlobalSocketCreator;
    options.idle_timeout_second_dynamic = &FLAGS_idle_timeout_second;
    options.defer_close_second_dynamic = &FLAGS_defer_close_second;
    if (socket_map->Init(options) != 0) {
        LOG(FATAL) << "Fail to init SocketMap";
        exit(1);
    }
    __atomic_store_n(&g_socket_map, socket_map, __ATOMIC_RELEASE);
}

void PrintSocketMap(std::ostream& os, void* arg) { static_cast<SocketMap*>(arg)->Print(os); }

// Appends at most the room left of [data, data + size) at *offset.
void AppendCut(unsigned char* buf, size_t* offset, const void* data, size_t size) {
    const size_t room = CHECKSUM_BUFFER_SIZE - *offset;
    const size_t n = std::min(room, size);
    memcpy(buf + *offset, data, n);
    *offset += n;
}

}  // namespace

void ComputeSocketMapKeyChecksum(const SocketMapKey& key, SocketMap::SocketMapKeyChecksum* out) {
    unsigned char buf[CHECKSUM_BUFFER_SIZE];
    size_t offset = 0;
    const uint64_t peer_word = (static_cast<uint64_t>(static_cast<uint32_t>(key.peer.ip.s_addr))
                                << 32) |
                               static_cast<uint32_t>(key.peer.port);
    for (int i = 0; i < 8; ++i) {
        buf[offset++] = static_cast<unsigned char>(peer_word >> (8 * i));
    }
    buf[offset++] = key.use_rdma ? 1 : 0;
    memcpy(buf + offset, &key.auth, sizeof(key.auth));
    offset += sizeof(key.auth);
    const ChannelSSLOptions& ssl = key.ssl_options;
    buf[offset++] = ssl.enable ? 1 : 0;
    if (ssl.enable) {
        AppendCut(buf, &offset, ssl.ciphers.data(), ssl.ciphers.size());
        AppendCut(buf, &offset, ssl.protocols.data(), ssl.protocols.size());
        AppendCut(buf, &offset, ssl.sni_name.data(), ssl.sni_name.size());
        const int32_t depth = ssl.verify.verify_depth;
        unsigned char depth_bytes[4];
        for (int i = 0; i < 4; ++i) {
            depth_bytes[i] = static_cast<unsigned char>(static_cast<uint32_t>(depth) >> (8 * i));
        }
        AppendCut(buf, &offset, depth_bytes, sizeof(depth_bytes));
        if (depth > 0) {
            AppendCut(buf, &offset, ssl.verify.ca_file_path.data(), ssl.verify.ca_file_path.size());
        }
    }
    base::MurmurHash3_x64_128_Context context;
    base::MurmurHash3_x64_128_Init(&context, 0);
    base::MurmurHash3_x64_128_Update(&context, buf, static_cast<int>(offset));
    if (ssl.enable && !ssl.client_cert.certificate.empty()) {
        base::MurmurHash3_x64_128_Update(&context, ssl.client_cert.certificate.data(),
                                         static_cast<int>(ssl.client_cert.certificate.size()));
        base::MurmurHash3_x64_128_Update(&context, ssl.client_cert.private_key.data(),
                                         static_cast<int>(ssl.client_cert.private_key.size()));
    }
    base::MurmurHash3_x64_128_Final(out->checksum, &context);
    out->peer = key.peer;
}

size_t SocketMap::Checksum2Hash::operator()(const SocketMapKeyChecksum& key) const {
    uint64_t hash = 0;
    for (int i = 7; i >= 0; --i) {
        hash = (hash << 8) | key.checksum[i];
    }
    return static_cast<size_t>(hash);
}

bool SocketMap::ChecksumEqual::operator()(const SocketMapKeyChecksum& a,
                                          const SocketMapKeyChecksum& b) const {
    return a.peer == b.peer && memcmp(a.checksum, b.checksum, sizeof(a.checksum)) == 0;
}

int GlobalSocketCreator::CreateSocket(const SocketOptions& options, SocketId* id) {
    SocketOptions main_options = options;
    main_options.health_check_interval_s = FLAGS_health_check_interval;
    return get_or_new_client_side_messenger()->Create(main_options, id);
}

// ------------------------------------------------------------------------------- life cycle

SocketMap::SocketMap()
    : _exposed_in_zvar(false), _this_map_zvar(nullptr), _has_close_idle_thread(false),
      _close_idle_thread(0) {}

SocketMap::~SocketMap() {
    VLOG(99) << "Destroying SocketMap=" << this;
    if (_has_close_idle_thread) {
        zthread_stop(_close_idle_thread);
        zthread_join(_close_idle_thread, nullptr);
    }
    if (_map.initialized()) {
        std::string held;
        for (Map::iterator it = _map.begin(); it != _map.end(); ++it) {
            SingleConnection& entry = it->second;
            if ((!entry.socket->Failed() || entry.socket->health_check_interval() > 0) &&
                entry.ref_count != 0) {
                held.append(" ").append(entry.socket->description());
                held.append("\n");
            }
            // Nobody can reach the entry any more: its connection goes with it.
            entry.socket->ReleaseAdditionalReference();
            DereferenceSocket(entry.socket);
        }
        if (!held.empty()) {
            LOG(ERROR) << "Connections still used when the SocketMap is destroyed:\n" << held;
        }
        _map.clear();
    }
    delete _this_map_zvar;
    _this_map_zvar = nullptr;
    delete _options.socket_creator;
    _options.socket_creator = nullptr;
}

int SocketMap::Init(const SocketMapOptions& options) {
    if (_options.socket_creator != nullptr) {
        LOG(ERROR) << "Already initialized";
        return -1;
    }
    _options = options;
    if (_options.socket_creator == nullptr) {
        LOG(ERROR) << "SocketOptions.socket_creator must be set";
        return -1;
    }
    if (_map.init(_options.suggested_map_size, 70) != 0) {
        LOG(ERROR) << "Fail to init _map";
        return -1;
    }
    if (_options.idle_timeout_second_dynamic == nullptr && _options.idle_timeout_second <= 0) {
        // Neither idle pooled connections nor orphans are closed by this map then.
        return 0;
    }
    if (zthread_start_background(&_close_idle_thread, nullptr, RunWatchConnections, this) != 0) {
        LOG(FATAL) << "Fail to start zthread";
        return -1;
    }
    _has_close_idle_thread = true;
    return 0;
}

int SocketMap::idle_timeout_second() const {
    return _options.idle_timeout_second_dynamic != nullptr ? *_options.idle_timeout_second_dynamic
                                                           : _options.idle_timeout_second;
}

int SocketMap::defer_close_second() const {
    return _options.defer_close_second_dynamic != nullptr ? *_options.defer_close_second_dynamic
                                                          : _options.defer_close_second;
}

// ------------------------------------------------------------------------------- operations

int SocketMap::Insert(const SocketMapKey& key, SocketId* id) {
    SocketMapKeyChecksum checksum;
    ComputeSocketMapKeyChecksum(key, &checksum);
    Socket* replaced = nullptr;
    {
        base::AutoLock guard(_mutex);
        SingleConnection* entry = _map.seek(checksum);
        if (entry != nullptr) {
            // A failed socket with health checking will be revived: it is still the key's.
            if (!entry->socket->Failed() || entry->socket->health_check_interval() > 0) {
                ++entry->ref_count;
                entry->no_ref_us = 0;
                *id = entry->socket->id();
                return 0;
            }
            replaced = entry->socket;
            _map.erase(checksum);
        }
        SSL_CTX* ssl_ctx = nullptr;
        if (key.ssl_options.enable) {
            ssl_ctx = CreateClientSSLContext(key.ssl_options);
            if (ssl_ctx == nullptr) {
                DereferenceSocket(replaced);
                return -1;
            }
        }
        SocketOptions options;
        options.remote_side = key.peer;
        options.ssl_ctx = ssl_ctx;
        options.owns_ssl_ctx = true;
        options.use_rdma = key.use_rdma;
        options.sni_name = key.ssl_options.sni_name;
        SocketId new_id;
        if (_options.socket_creator->CreateSocket(options, &new_id) != 0) {
            // The creator took the context over, also on failure.
            PLOG(FATAL) << "Fail to create socket to " << key.peer;
            DereferenceSocket(replaced);
            return -1;
        }
        SocketUniquePtr socket;
        if (Socket::Address(new_id, &socket) != 0) {
            LOG(FATAL) << "Fail to address SocketId=" << new_id;
            DereferenceSocket(replaced);
            return -1;
        }
        SingleConnection& created = _map[checksum];
        created.ref_count = 1;
        created.socket = socket.release();
        created.no_ref_us = 0;
        *id = new_id;
    }
    DereferenceSocket(replaced);
    ShowSocketMapInZvarIfNeeded();
    return 0;
}

void SocketMap::Remove(const SocketMapKey& key, SocketId expected_id) {
    SocketMapKeyChecksum checksum;
    ComputeSocketMapKeyChecksum(key, &checksum);
    RemoveInternal(checksum, expected_id, false);
}

void SocketMap::RemoveInternal(const SocketMapKeyChecksum& checksum, SocketId expected_id,
                               bool remove_orphan) {
    Socket* closed = nullptr;
    {
        base::AutoLock guard(_mutex);
        SingleConnection* entry = _map.seek(checksum);
        if (entry == nullptr) {
            return;
        }
        if (!remove_orphan &&
            (expected_id == INVALID_SOCKET_ID || expected_id == entry->socket->id())) {
            --entry->ref_count;
        }
        if (entry->ref_count != 0) {
            // Still used, or an orphan that a channel took back meanwhile.
            return;
        }
        if (!remove_orphan && defer_close_second() > 0) {
            entry->no_ref_us = base::cpuwide_time_us();
            return;
        }
        closed = entry->socket;
        _map.erase(checksum);
    }
    ShowSocketMapInZvarIfNeeded();
    closed->ReleaseAdditionalReference();
    DereferenceSocket(closed);
}

int SocketMap::Find(const SocketMapKey& key, SocketId* id) {
    SocketMapKeyChecksum checksum;
    ComputeSocketMapKeyChecksum(key, &checksum);
    base::AutoLock guard(_mutex);
    SingleConnection* entry = _map.seek(checksum);
    if (entry == nullptr) {
        return -1;
    }
    *id = entry->socket->id();
    return 0;
}

void SocketMap::List(std::vector<SocketId>* ids) {
    ids->clear();
    base::AutoLock guard(_mutex);
    for (Map::iterator it = _map.begin(); it != _map.end(); ++it) {
        ids->push_back(it->second.socket->id());
    }
}

void SocketMap::List(std::vector<base::EndPoint>* peers) {
    peers->clear();
    base::AutoLock guard(_mutex);
    for (Map::iterator it = _map.begin(); it != _map.end(); ++it) {
        peers->push_back(it->first.peer);
    }
}

void SocketMap::ListOrphanKeys(int64_t defer_us, std::vector<SocketMapKeyChecksum>* out) {
    out->clear();
    const int64_t now_us = base::cpuwide_time_us();
    base::AutoLock guard(_mutex);
    for (Map::iterator it = _map.begin(); it != _map.end(); ++it) {
        const SingleConnection& entry = it->second;
        if (entry.ref_count == 0 && now_us - entry.no_ref_us >= defer_us) {
            out->push_back(it->first);
        }
    }
}

void SocketMap::ListOrphans(int64_t defer_us, std::vector<base::EndPoint>* out) {
    std::vector<SocketMapKeyChecksum> keys;
    ListOrphanKeys(defer_us, &keys);
    out->clear();
    for (const SocketMapKeyChecksum& key : keys) {
        out->push_back(key.peer);
    }
}

void SocketMap::Print(std::ostream& os) {
    size_t count = 0;
    {
        base::AutoLock guard(_mutex);
        count = _map.size();
    }
    os << "count=" << count;
}

void SocketMap::ShowSocketMapInZvarIfNeeded() {
    if (!FLAGS_show_socketmap_in_vars) {
        return;
    }
    {
        base::AutoLock guard(_mutex);
        if (_exposed_in_zvar) {
            return;
        }
        _exposed_in_zvar = true;
    }
    char name[32];
    snprintf(name, sizeof(name), "rpc_socketmap_%p", static_cast<void*>(this));
    _this_map_zvar = new zvar::PassiveStatus<std::string>(name, PrintSocketMap, this);
}

// ---------------------------------------------------------------------------------- watcher

void* SocketMap::RunWatchConnections(void* arg) {
    static_cast<SocketMap*>(arg)->WatchConnections();
    return nullptr;
}

void SocketMap::WatchConnections() {
    while (zthread_usleep(1000000) == 0) {
        // Made for each pass, so that the watcher holds no memory while it sleeps.
        std::vector<SocketId> main_ids;
        std::vector<SocketId> pooled_ids;
        std::vector<SocketMapKeyChecksum> orphans;
        const int idle_seconds = idle_timeout_second();
        if (idle_seconds > 0) {
            List(&main_ids);
            for (SocketId main_id : main_ids) {
                SocketUniquePtr main_socket;
                if (Socket::Address(main_id, &main_socket) != 0) {
                    continue;
                }
                main_socket->ListPooledSockets(&pooled_ids, 0);
                for (SocketId pooled_id : pooled_ids) {
                    SocketUniquePtr pooled;
                    if (Socket::Address(pooled_id, &pooled) == 0) {
                        pooled->ReleaseReferenceIfIdle(idle_seconds);
                    }
                }
            }
        }
        // Orphans are found by their whole key, so entries with TLS, RDMA or an authenticator
        // are closed as well as plain ones.
        ListOrphanKeys(static_cast<int64_t>(defer_close_second()) * 1000000, &orphans);
        for (const SocketMapKeyChecksum& orphan : orphans) {
            RemoveInternal(orphan, INVALID_SOCKET_ID, true);
        }
    }
}

// ------------------------------------------------------------------------ the client-side map

SocketMap* get_client_side_socket_map() {
    return __atomic_load_n(&g_socket_map, __ATOMIC_ACQUIRE);
}

SocketMap* get_or_new_client_side_socket_map() {
    get_or_new_client_side_messenger();
    pthread_once(&g_socket_map_init, CreateClientSideSocketMap);
    return get_client_side_socket_map();
}

int SocketMapInsert(const SocketMapKey& key, SocketId* id) {
    return get_or_new_client_side_socket_map()->Insert(key, id);
}

int SocketMapFind(const SocketMapKey& key, SocketId* id) {
    SocketMap* socket_map = get_client_side_socket_map();
    return socket_map != nullptr ? socket_map->Find(key, id) : -1;
}

void SocketMapRemove(const SocketMapKey& key) {
    SocketMap* socket_map = get_client_side_socket_map();
    if (socket_map != nullptr) {
        socket_map->Remove(key, INVALID_SOCKET_ID);
    }
}

void SocketMapList(std::vector<SocketId>* ids) {
    SocketMap* socket_map = get_client_side_socket_map();
    if (socket_map != nullptr) {
        socket_map->List(ids);
    } else {
        ids->clear();
    }
}

}  // namespace rpc
}  // namespace zelno
