// Thread-local data of servers: one object per zthread running a server's user code, made by the
// server's ServerOptions::thread_local_data_factory. The protocols assign the server's
// ThreadLocalOptions to that zthread (zthread_assign_data) before running user code.

#pragma once

namespace zelno {
namespace rpc {

// The running server zthread's object, created on first use; null outside a server's zthread or
// when the factory fails.
void* thread_local_data();

// The key-table creator and the key's destructor; factory_arg is the DataFactory.
void* CreateServerTLS(const void* factory_arg);
void DestroyServerTLS(void* data, const void* factory_arg);

}  // namespace rpc
}  // namespace zelno
