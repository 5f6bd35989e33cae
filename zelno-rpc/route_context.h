// Route contexts: the per-call view of a request on which route channels choose a sub channel.
// A protocol that can describe its requests registers a RouteContextFactory in its protocol
// property; every context answers header, query and random-number questions alike.
//
// CommonRouteContext is the base of the protocol contexts and the header-less fallback. A factory
// builds one HeaderEntryMap at creation (read only afterwards, shared by every call); a context
// binds to it per request. Contexts come from per-type object pools: routing allocates nothing
// in the steady state. A context serves one call at a time.

#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace google {
namespace protobuf {
class Message;
class MethodDescriptor;
}  // namespace protobuf
}  // namespace google

namespace zelno {
namespace rpc {

class Controller;

class RouteContext {
public:
    virtual ~RouteContext() {}
    // A pointer to the value of header `name`, or null when the request has none.
    virtual const std::string* GetHeader(const std::string& name) = 0;
    // A pointer to the value of query parameter `name`, or null.
    virtual const std::string* GetQuery(const std::string& name) = 0;
    // A value in [0, 1), the same for every call on one context.
    virtual double GetRandom() = 0;
    // One line that describes the request, for logs.
    virtual std::string DebugInfo() = 0;
    // Gives the context back; it must not be used afterwards.
    virtual void Release() = 0;
};

class RouteContextFactory {
public:
    // A new or pooled context for one call, or null.
    virtual RouteContext* CreateRouteContext(const google::protobuf::MethodDescriptor* method,
                                             const Controller* controller,
                                             const google::protobuf::Message* request) = 0;
    virtual ~RouteContextFactory() {}
};

class CommonRouteContext : public RouteContext {
public:
    // A header value that lives in the request.
    typedef const std::string* (*Getter)(void* arg);
    // A header value computed into `out` (cached per call).
    typedef void (*GetterWithCache)(void* arg, std::string* out);
    struct HeaderEntry {
        Getter getter = nullptr;
        GetterWithCache getter_with_cache = nullptr;
        int cache_index = -1;  // -1 for a Getter, else the slot in the context's cache
    };
    typedef std::unordered_map<std::string, HeaderEntry> HeaderEntryMap;

    static void RegisterHeaderEntry(HeaderEntryMap* map, const std::string& name, Getter getter);
    static void RegisterHeaderEntry(HeaderEntryMap* map, const std::string& name,
                                    GetterWithCache getter);

    CommonRouteContext();
    ~CommonRouteContext() override {}

    // Prepares the context for one request: `map` (may be null) and the getters' argument; no
    // header value or random number of an earlier request survives.
    void InitHeader(const HeaderEntryMap* map, void* arg);
    // A context without headers.
    void Init();
    void set_controller(const Controller* controller) { _controller = controller; }
    const Controller* controller() const { return _controller; }

    const std::string* GetHeader(const std::string& name) override;
    // Always null: protocol contexts that know queries override it.
    const std::string* GetQuery(const std::string& name) override;
    double GetRandom() override;
    // "log_id=" and the controller's log id, or "" without a controller.
    std::string DebugInfo() override;
    // Back to the pool of CommonRouteContext.
    void Release() override;

    // A pooled header-less context for `controller`, or null when the pool has none.
    static CommonRouteContext* New(const Controller* controller);

private:
    const HeaderEntryMap* _header_entry_map;
    void* _header_getter_arg;
    std::vector<std::string> _header_cache;
    double _rand_value;
    const Controller* _controller;
};

}  // namespace rpc
}  // namespace zelno
