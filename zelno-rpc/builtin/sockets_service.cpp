#include "zelno-rpc/builtin/sockets_service.h"

#include "base/resource_pool.h"
#include "zelno-rpc/builtin/id_page.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

namespace {

void PrintSocketPool(std::ostream& os) {
    const base::ResourcePoolInfo info = base::describe_resources<Socket>();
    os << "# Use /sockets/<SocketId>\n"
       << "local_pool_num: " << info.local_pool_num
       << "\nblock_group_num: " << info.block_group_num << "\nblock_num: " << info.block_num
       << "\nitem_num: " << info.item_num << "\nblock_item_num: " << info.block_item_num
       << "\nfree_chunk_item_num: " << info.free_chunk_item_num
       << "\ntotal_size: " << info.total_size << '\n';
}

void PrintSocket(std::ostream& os, uint64_t id) { Socket::DebugSocket(os, id); }

}  // namespace

void SocketsService::default_method(::google::protobuf::RpcController* cntl_base,
                                    const SocketsRequest*, SocketsResponse*,
                                    ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    AnswerIdPage(static_cast<Controller*>(cntl_base), "path=%s is not a SocketId",
                 PrintSocketPool, PrintSocket);
}

}  // namespace rpc
}  // namespace zelno
