#include "zelno-rpc/thread_local_data.h"

#include "base/logging.h"
#include "zelno-rpc/data_factory.h"
#include "zelno-rpc/server.h"
#include "zthread/key.h"

namespace zelno {
namespace rpc {

void* CreateServerTLS(const void* factory_arg) {
    return static_cast<const DataFactory*>(factory_arg)->CreateData();
}

void DestroyServerTLS(void* data, const void* factory_arg) {
    static_cast<const DataFactory*>(factory_arg)->DestroyData(data);
}

void* thread_local_data() {
    const Server::ThreadLocalOptions* tl_options =
        static_cast<const Server::ThreadLocalOptions*>(zthread_get_assigned_data());
    if (tl_options == nullptr) {
        return nullptr;
    }
    if (tl_options->thread_local_data_factory == nullptr) {
        LOG(FATAL) << "Check failed: The protocol impl. may not set tls correctly";
        return nullptr;
    }
    void* data = zthread_getspecific(tl_options->tls_key);
    if (data == nullptr) {
        data = tl_options->thread_local_data_factory->CreateData();
        if (data != nullptr && zthread_setspecific(tl_options->tls_key, data) != 0) {
            LOG(FATAL) << "Check failed: 0 == zthread_setspecific(tl_options->tls_key, data)";
        }
    }
    return data;
}

}  // namespace rpc
}  // namespace zelno
