// Turning a profile written by a profiler run into what the profiling pages show: a flame graph
// (SVG), a call graph in the dot language or a text table, optionally as the difference against
// an older profile and, for contention profiles, with counts instead of times. The pprof script
// renders; its output is cached in "<profile>.cache/<variant>" so a second showing is one read.
//
// The script is written into rpc_profiling_dir (a private 0700 directory) with O_EXCL and its
// bytes are checked against the carried text before every run; it is started by perl with an
// argument vector, never through a shell. Every function may be called from any thread.

#pragma once

#include <stddef.h>

#include <string>

#include "base/iobuf.h"
#include "base/strings/string_piece.h"

namespace google {
namespace protobuf {
class Closure;
}  // namespace protobuf
}  // namespace google

namespace zelno {
namespace rpc {

class Controller;

enum DisplayType {
    kUnknown = 0,
    kFlameGraph = 1,
    kDot = 2,
    kText = 3,
};

// "flame", "dot" or "text" in any case; kUnknown otherwise.
DisplayType StringToDisplayType(const std::string& value);
// "flame", "dot", "text" (and "unknown").
const char* DisplayTypeToString(DisplayType type);

// The request's "display_type" (the flame graph when absent). False after failing the call with
// EINVAL "Invalid display_type=<value>" when the value is none of the three.
bool ReadDisplayType(Controller* cntl, DisplayType* type);

// True when `path` lies under rpc_profiling_dir (byte prefix) and holds only ASCII letters,
// digits, "-", "/", "_" and ".", with no ".." anywhere.
bool ValidProfilePath(const base::StringPiece& path);

// Writes `content` to `path` whole or not at all (a temporary file renamed over it), creating the
// directory part as a private directory. False (logged) on failure; an empty string is a failed
// write, an empty IOBuf a successful one.
bool WriteSmallFile(const char* path, const base::StringPiece& content);
bool WriteSmallFile(const char* path, const base::IOBuf& content);

// rpc_profiling_dir + "/" + filename.
std::string GeneratePerlScriptPath(const std::string& filename);

// "<prof>.cache/<type>[.ccount]" or "<prof>.cache/base_<last component of base>.<type>[.ccount]"
// into buf (zero-terminated). False when it does not fit in len bytes.
bool MakeCacheName(char* buf, size_t len, const char* prof_name, const char* base_name,
                   DisplayType type, bool show_ccount);

// Writes the reply of one request that shows the profile prof_name, beginning with
// result_prefix, in the display type, base and ccount options of the request's query, and runs
// done (on every path). Blocks the calling zthread while the script runs.
void DisplayResult(Controller* cntl, google::protobuf::Closure* done, const char* prof_name,
                   const base::IOBuf& result_prefix);

}  // namespace rpc
}  // namespace zelno
