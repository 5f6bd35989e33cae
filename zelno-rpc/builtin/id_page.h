// The pages addressed by an id in their path (/sockets/12, /ids/12, /zthreads/12/more): one way
// of reading the id and of answering, in plain text.

#pragma once

#include <stdint.h>

#include <ostream>
#include <string>

namespace zelno {
namespace rpc {

class Controller;

// True when `path` starts with a decimal number followed by its end or "/"; the number goes to
// *id. A path that starts with anything else, or whose number is followed by other text, is
// refused.
bool ParseIdOfPath(const std::string& path, uint64_t* id);

// Answers the call in plain text: without an unresolved path `usage` writes the body; with one
// that names an id, `print` writes it; otherwise the call fails with ENOMETHOD and
// `error_format` (its one %s is the path). Does not run the call's done closure.
void AnswerIdPage(Controller* cntl, const char* error_format, void (*usage)(std::ostream& os),
                  void (*print)(std::ostream& os, uint64_t id));

}  // namespace rpc
}  // namespace zelno
