#include "zelno-rpc/builtin/threads_service.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/command_output.h"
#include "base/iobuf_builder.h"
#include "base/logging.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"

namespace zelno {
namespace rpc {

void ThreadsService::default_method(::google::protobuf::RpcController* cntl_base,
                                    const ThreadsRequest*, ThreadsResponse*,
                                    ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    // Built from the process id alone; nothing of the request goes into it.
    const std::vector<std::string> argv = {"gdb", "-batch", "-nx", "-p",
                                           std::to_string(getpid()), "-ex",
                                           "thread apply all bt"};
    const int64_t start_us = base::cpuwide_time_us();
    base::IOBufBuilder os;
    if (base::read_command_output(os, argv, base::CommandStderr::kDiscard) < 0) {
        LOG(ERROR) << "Fail to popen `gdb -batch -nx -p " << getpid()
                   << " -ex 'thread apply all bt''";
        return;
    }
    os << "\n\ntime=" << (base::cpuwide_time_us() - start_us) / 1000 << "ms";
    os.move_to(cntl->response_attachment());
}

}  // namespace rpc
}  // namespace zelno
