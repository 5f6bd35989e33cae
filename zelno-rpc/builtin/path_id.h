// Reading the id that a page path such as /sockets/12 or /zthreads/12/more names.

#pragma once

#include <stdint.h>

#include <string>

namespace zelno {
namespace rpc {

// True when `path` starts with a decimal number followed by its end or "/"; the number goes to
// *id. A path that starts with anything else, or whose number is followed by other text, is
// refused.
bool ParseIdOfPath(const std::string& path, uint64_t* id);

}  // namespace rpc
}  // namespace zelno
