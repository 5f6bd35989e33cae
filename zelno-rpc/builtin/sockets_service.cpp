#include "zelno-rpc/builtin/sockets_service.h"

#include "base/iobuf_builder.h"
#include "base/resource_pool.h"
#include "zelno-rpc/builtin/path_id.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

void SocketsService::default_method(::google::protobuf::RpcController* cntl_base,
                                    const SocketsRequest*, SocketsResponse*,
                                    ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    const std::string& path = cntl->http_request().unresolved_path();
    base::IOBufBuilder os;
    if (path.empty()) {
        const base::ResourcePoolInfo info = base::describe_resources<Socket>();
        os << "# Use /sockets/<SocketId>\n"
           << "local_pool_num: " << info.local_pool_num
           << "\nblock_group_num: " << info.block_group_num << "\nblock_num: " << info.block_num
           << "\nitem_num: " << info.item_num << "\nblock_item_num: " << info.block_item_num
           << "\nfree_chunk_item_num: " << info.free_chunk_item_num
           << "\ntotal_size: " << info.total_size << '\n';
    } else {
        uint64_t id = 0;
        if (!ParseIdOfPath(path, &id)) {
            cntl->SetFailed(ENOMETHOD, "path=%s is not a SocketId", path.c_str());
            return;
        }
        Socket::DebugSocket(os, id);
    }
    os.move_to(cntl->response_attachment());
}

}  // namespace rpc
}  // namespace zelno
