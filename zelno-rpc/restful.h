// RESTful mappings: URL path patterns ("/files/*/meta => GetMeta") mapped to methods of a server.
// The server keeps one RestfulMap per first path component that mappings use, and a global one
// for patterns that begin with the wildcard. A map is filled while the server is configured,
// prepared once (PrepareForFinding) when it starts, and read concurrently without locks while it
// runs.

#pragma once

#include <stddef.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/strings/string_piece.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

// A normalised path pattern: "/svc/a/*/x" is service_name "svc", prefix "/a/", postfix "/x/",
// has_wildcard true.
struct RestfulMethodPath {
    RestfulMethodPath() : has_wildcard(false) {}

    std::string service_name;  // empty for patterns that begin with the wildcard
    std::string prefix;        // components before the wildcard, each after '/', then '/'
    std::string postfix;       // the part after the wildcard, ending in '/'; "/" without one
    bool has_wildcard;

    // The text form, also the map's key: "/svc/a/*/x", "/*.txt", "/svc".
    std::string to_string() const;
};

struct RestfulMapping {
    RestfulMethodPath path;
    std::string method_name;
};

struct RestfulMethodProperty : public Server::MethodProperty {
    RestfulMethodPath path;
    ServiceOwnership ownership;
};

// Prints "{service=.. prefix=.. postfix=.. wildcard=0|1}".
struct DebugPrinter {
    explicit DebugPrinter(const RestfulMethodPath& p) : path(&p) {}
    const RestfulMethodPath* path;
};

std::ostream& operator<<(std::ostream& os, const RestfulMethodPath& path);
std::ostream& operator<<(std::ostream& os, const DebugPrinter& printer);

// Parses "path => name, path => name"; true on success (an empty text gives an empty list).
// Failures are logged at ERROR.
bool ParseRestfulMappings(const base::StringPiece& mappings, std::vector<RestfulMapping>* list);
// Parses one pattern into its normalised form; false (logged) for an invalid pattern.
bool ParseRestfulPath(base::StringPiece path, RestfulMethodPath* path_out);

class RestfulMap {
public:
    explicit RestfulMap(const std::string& service_name);
    virtual ~RestfulMap();

    // Adds one mapping; `status` is not owned. false (logged) on refusal, the map unchanged.
    bool AddMethod(const RestfulMethodPath& path, google::protobuf::Service* service,
                   const Server::MethodProperty::OpaqueParams& params,
                   const std::string& method_name, MethodStatus* status);
    // Removes the entry whose text form is `path`; 0 or 1.
    size_t RemoveByPathString(const std::string& path);
    void ClearMethods();
    // Must follow the last change and precede lookups.
    void PrepareForFinding();
    // The entry matching a URL path, or null; *unresolved_path (may be null) gets what the
    // wildcard matched.
    const Server::MethodProperty* FindMethodProperty(const base::StringPiece& method_path,
                                                     std::string* unresolved_path) const;

    size_t size() const { return _dedup_map.size(); }
    const std::string& service_name() const { return _service_name; }

private:
    RestfulMap(const RestfulMap&) = delete;
    RestfulMap& operator=(const RestfulMap&) = delete;

    std::string _service_name;
    std::vector<RestfulMethodProperty*> _sorted_paths;
    std::map<std::string, RestfulMethodProperty> _dedup_map;
};

}  // namespace rpc
}  // namespace zelno
