// The pprof script (perl) that renders profiles, carried in the program as text.

#pragma once

#include <stddef.h>

namespace zelno {
namespace rpc {

// The script's text, zero-terminated; lives as long as the program.
const char* pprof_perl();
// Its length in bytes, without the terminating zero.
size_t pprof_perl_size();

}  // namespace rpc
}  // namespace zelno
