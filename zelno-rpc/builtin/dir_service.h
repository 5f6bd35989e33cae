// The page /dir: browses the files under dir_service_root (added only when enable_dir_service is
// set). A directory is a sorted list of its entries, each a link to itself under /dir; a file is
// its first mebibyte, or, with enable_dir_service_large_file_download, the whole file streamed by a
// background zthread over HTTP/1.
//
// Nothing outside the root is served: the request's path is resolved (links included) and must
// stay under the resolved root; the file is then opened without following a link.

#pragma once

#include <sys/types.h>

#include <gflags/gflags_declare.h>

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace base {
class IOPortal;
}  // namespace base

namespace zelno {
namespace rpc {

DECLARE_string(dir_service_root);
DECLARE_bool(enable_dir_service_large_file_download);

class DirService : public dir {
public:
    void default_method(::google::protobuf::RpcController* cntl_base, const DirRequest* request,
                        DirResponse* response, ::google::protobuf::Closure* done) override;

    // Reads up to read_size bytes of fd into portal: the bytes read, or a failed read's result.
    static ssize_t ReadFile(int fd, size_t read_size, base::IOPortal* portal);
    // Body of a background download zthread; param is a SendLargeFileCallbackParam it owns.
    static void* SendLargeFileCallback(void* param);
};

}  // namespace rpc
}  // namespace zelno
