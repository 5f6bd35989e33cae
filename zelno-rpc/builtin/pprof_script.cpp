#include "zelno-rpc/builtin/pprof_script.h"

#include "pprof_script.inc"

extern "C" const char zelno_builtin_pprof_perl[];
extern "C" const char zelno_builtin_pprof_perl_end[];

namespace zelno {
namespace rpc {

const char* pprof_perl() { return zelno_builtin_pprof_perl; }

size_t pprof_perl_size() {
    return static_cast<size_t>(zelno_builtin_pprof_perl_end - zelno_builtin_pprof_perl);
}

}  // namespace rpc
}  // namespace zelno
