// zelno::rpc::DataFactory: the user's maker of session-local and thread-local objects of a
// server (ServerOptions::session_local_data_factory / thread_local_data_factory). Owned by the
// user, who keeps it alive as long as any server uses it. Both calls come from any thread.

#pragma once

namespace zelno {
namespace rpc {

class DataFactory {
public:
    virtual ~DataFactory() {}
    // A new object; null means failure.
    virtual void* CreateData() const = 0;
    // Destroys an object CreateData made.
    virtual void DestroyData(void* data) const = 0;
};

}  // namespace rpc
}  // namespace zelno
