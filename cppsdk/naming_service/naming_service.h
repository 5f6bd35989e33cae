// NamingService: turns "zns://<service name>[/<path>]" endpoints into "<ip>:<port>[/<path>]".
//
// One cache entry per service name ever looked up holds the service's usable instances; lookups
// hand out their addresses in rotation from a random start. A name's first lookup queries the
// naming agent (through the installed ZnsResolver) in the caller's thread and starts one refresh
// thread, which re-queries every cached name every 60 seconds. Lookups take only their own
// thread's read lock, so they never contend with each other.
//
// One process-wide object exists (instance()); tests may make their own. Thread-safe.

#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "cppsdk/naming_service/tls_lock.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// The usable addresses of one name and the rotation over them.
struct ZNSEntry {
    // Picks a random start and a step of 1.
    void reset_pos();

    std::vector<std::string> addrs;  // "<ip>:<port>", in the agent's order
    std::atomic<uint32_t> pos{0};    // index of the address handed out last
    uint32_t step = 1;
};

class NamingService {
public:
    NamingService();
    // Stops the refresh thread (within about a second, or once its current queries end).
    ~NamingService();
    NamingService(const NamingService&) = delete;
    NamingService& operator=(const NamingService&) = delete;

    static NamingService* instance();

    // The endpoint unchanged when it does not begin with "zns://"; otherwise an address of the
    // named service followed by the endpoint's path, or an empty text when the name has no usable
    // address. Resolves through the process-wide object.
    static std::string convert(const std::string& endpoint, bool is_failover);

    // The next address of the named service (a failover lookup skips one), or an empty text.
    std::string znslookup(const std::string& name, bool is_failover);
    // The name's entry, created and filled on first use; entries are never removed, so the
    // pointer stays valid for the object's life.
    ZNSEntry* load_zns_cache(const std::string& name);
    // Fills addrs with the usable instances of the name: 0, or -1 (addrs empty) when the query
    // failed.
    int get_zns_instance(const std::string& name, std::vector<std::string>* addrs);

    // One refresh pass: re-queries every cached name and swaps in changed address lists (a mere
    // change of order counts). A failed query keeps the entry's addresses.
    void refresh_once();
    void start_naming_thread();
    void run_naming_thread();
    static void* thread_func(void* naming_service);
    bool is_running() const { return _is_running.load(); }

private:
    typedef std::map<std::string, ZNSEntry> ZNSEntryMap;

    static NamingService _s_instance;

    // Advances the entry's rotation and returns the address there; the caller holds a read lock.
    static std::string next_address(ZNSEntry* entry, bool is_failover);

    ZNSEntryMap _zns_cache;
    int32_t _refresh_interval_s = 60;
    TLSLock _cache_lock;
    std::atomic<bool> _is_running{false};
    pthread_t _tid;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
