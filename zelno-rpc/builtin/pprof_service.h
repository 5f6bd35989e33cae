// The pprof endpoints: the remote protocol of the pprof tool, so that an operator can point pprof
// at the server and get CPU, contention, heap and growth profiles, the command line and symbol
// names for addresses. Every request runs on its own and answers raw profile data as plain text.
// Profiles are written to rpc_profiling_dir/pprof_<program checksum>/ and kept.
//
// Running a profiler is an operator's act (a POST with the operator token, or a loopback call on
// the internal port); "seconds" is capped by max_profiling_seconds.

#pragma once

#include "proto/zelno/rpc/builtin_service.pb.h"

namespace zelno {
namespace rpc {

class PProfService : public pprof {
public:
#define ZELNO_PPROF_METHOD(name)                                                        \
    void name(::google::protobuf::RpcController* cntl_base, const ProfileRequest* request, \
              ProfileResponse* response, ::google::protobuf::Closure* done) override;
    ZELNO_PPROF_METHOD(profile)
    ZELNO_PPROF_METHOD(contention)
    ZELNO_PPROF_METHOD(heap)
    ZELNO_PPROF_METHOD(symbol)
    ZELNO_PPROF_METHOD(cmdline)
    ZELNO_PPROF_METHOD(growth)
#undef ZELNO_PPROF_METHOD
};

}  // namespace rpc
}  // namespace zelno
