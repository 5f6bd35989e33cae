// The shared records behind extended endpoints (IPv6 addresses and unix-domain socket paths).
//
// Used by base/endpoint.cpp; other code goes through base/endpoint.h.
//
// Records come from a resource pool and are named by their 32-bit id, which an extended
// base::EndPoint keeps in its ip field. A record lives while an endpoint refers to it; the last
// release returns it to the pool. A process-wide set keeps at most one live record per address,
// so equal addresses give equal endpoints.
//
// Threads: reference counts are atomic; the set is guarded by its own mutex; any thread may
// create, copy and release.

#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>

#include "base/endpoint.h"
#include "base/resource_pool.h"
#include "base/strings/string_piece.h"

namespace base {
namespace details {

// Capacity of a unix socket path, its terminating zero included.
const size_t UDS_PATH_SIZE = sizeof(sockaddr_un::sun_path);

class ExtendedEndPoint {
public:
    // Built by the resource pool only.
    ExtendedEndPoint() : _ref_count(0), _id{0}, _hash(0), _socklen(0) {
        _u.sa.sa_family = AF_UNSPEC;
    }

    // Parses "unix:path" or "[ipv6]:port" (surrounding white space allowed) into *point.
    // Returns 0, or -1 when the text is not of these forms (point untouched).
    static int create(StringPiece text, EndPoint* point);

    // Parses "unix:path" (port ignored) or "[ipv6]" with port <= 65535 into *point. Returns 0, or
    // -1 when the text is not of these forms (point untouched).
    static int create(StringPiece text, int port, EndPoint* point);

    // An extended endpoint for the size bytes of an AF_UNIX or AF_INET6 address. Returns 0, or
    // -1 for other families or sizes that do not fit (point untouched).
    static int create(const sockaddr_storage* ss, socklen_t size, EndPoint* point);

    // The record of an extended endpoint; null (after a FATAL log) when its id names none.
    static ExtendedEndPoint* address(const EndPoint& point);

    void inc_ref();
    void dec_ref();

    sa_family_t family() const { return _u.sa.sa_family; }
    socklen_t socklen() const { return _socklen; }

    // Copies the socket address into *ss (already zeroed by the caller); returns its length.
    socklen_t to(sockaddr_storage* ss) const;
    // "unix:path" or "[ipv6]:port".
    void to(EndPointStr* str) const;
    // The host name of the address (unix: "unix:path"; IPv6: reverse lookup then ":port").
    int to_hostname(char* host, size_t host_len) const;

private:
    friend class GlobalEndPointSet;

    // A record from the pool with one reference and the given family, all else zero.
    static ExtendedEndPoint* new_extended_endpoint(sa_family_t family);
    // Replaces this fresh record by an equal live one when there is one, then makes *point refer
    // to the result. Returns 0, or -1 when the id does not fit in 32 bits.
    int dedup_and_embed(EndPoint* point);
    // Gives a record that no endpoint refers to back to the pool.
    void return_to_pool();

    std::atomic<int64_t> _ref_count;
    ResourceId<ExtendedEndPoint> _id;
    size_t _hash;  // of the _socklen address bytes
    socklen_t _socklen;
    union {
        sockaddr sa;
        sockaddr_in6 in6;
        sockaddr_un un;
        sockaddr_storage ss;
    } _u;  // family AF_UNSPEC while the record is free
};

}  // namespace details
}  // namespace base
