// The hotspots pages: profiling the running process over HTTP in four kinds (CPU time, heap in
// use, heap growth, lock contention). /hotspots/<kind> answers a browser at once with a page whose
// script fetches /hotspots/<kind>_non_responsive; that path runs the profiler (one run per kind at
// a time: later requests of the kind wait and share the run's profile; a repeated request for a
// finished run gets its recorded answer) and renders the profile. Profiles are written under
// rpc_profiling_dir/<program checksum>/ and rotated by the page to max_profiles_kept per kind.
//
// Running a profiler is an operator's act (a POST with the operator token, or a loopback call on
// the internal port); run lengths are capped by max_profiling_seconds.

#pragma once

#include <gflags/gflags_declare.h>

#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/builtin/tabbed.h"

namespace zelno {
namespace rpc {

DECLARE_int32(max_profiling_seconds);
DECLARE_int32(max_profiles_kept);

class HotspotsService : public hotspots, public Tabbed {
public:
#define ZELNO_HOTSPOTS_METHOD(name)                                                      \
    void name(::google::protobuf::RpcController* cntl_base, const HotspotsRequest* request, \
              HotspotsResponse* response, ::google::protobuf::Closure* done) override;
    ZELNO_HOTSPOTS_METHOD(cpu)
    ZELNO_HOTSPOTS_METHOD(heap)
    ZELNO_HOTSPOTS_METHOD(growth)
    ZELNO_HOTSPOTS_METHOD(contention)
    ZELNO_HOTSPOTS_METHOD(cpu_non_responsive)
    ZELNO_HOTSPOTS_METHOD(heap_non_responsive)
    ZELNO_HOTSPOTS_METHOD(growth_non_responsive)
    ZELNO_HOTSPOTS_METHOD(contention_non_responsive)
#undef ZELNO_HOTSPOTS_METHOD

    void GetTabInfo(TabInfoList* info_list) const override;
};

}  // namespace rpc
}  // namespace zelno
