// Helpers shared by the built-in pages of the server: the choice between HTML and plain text,
// gzip support of the client, name wildcards, times, links, file names below a directory, the
// program's name and checksum, and the style and script fragments the HTML pages embed. Every
// function may be called from any thread; none keeps per-request state. The program name and
// checksum are computed once per process, on first use.

#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <ostream>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"

namespace zelno {
namespace rpc {

class Controller;
class HttpHeader;

DECLARE_string(rpc_profiling_dir);
DECLARE_string(flags_operator_token);

// True when a page answers in HTML: a "console" query key decides when present (HTML exactly
// when its decimal value is 0); else a request without a User-Agent, or one whose User-Agent holds
// "curl/", gets plain text.
bool UseHTML(const HttpHeader& request);

// True when the request's Accept-Encoding holds "gzip". A call that is not HTTP answers false.
bool SupportGzip(Controller* cntl);

// True when `name` matches one of `wildcards` as a whole: "*" matches any run (the empty one
// too), "$" exactly one character, anything else itself (case-sensitive).
bool MatchAnyWildcard(const std::string& name, const std::vector<std::string>& wildcards);

// Local time as 2026/12/15-18:05:40.000123 (microseconds zero-filled to six digits); the second
// form leaves the microseconds out when asked.
void PrintRealDateTime(std::ostream& os, int64_t realtime_us);
void PrintRealDateTime(std::ostream& os, int64_t realtime_us, bool ignore_microseconds);

struct PrintedAsDateTime {
    explicit PrintedAsDateTime(int64_t realtime2) : realtime(realtime2) {}
    int64_t realtime;  // microseconds since the epoch
};
std::ostream& operator<<(std::ostream& os, const PrintedAsDateTime&);

// A link for a page. Without html_addr only the text (or the uri) is printed; with Path::LOCAL
// the link is relative to this server. The texts are not owned and must outlive the printing.
struct Path {
    static const base::EndPoint* LOCAL;  // a sentinel, never dereferenced

    Path(const char* uri2, const base::EndPoint* html_addr2)
        : uri(uri2), html_addr(html_addr2), text(nullptr) {}
    Path(const char* uri2, const base::EndPoint* html_addr2, const char* text2)
        : uri(uri2), html_addr(html_addr2), text(text2) {}

    const char* uri;
    const base::EndPoint* html_addr;
    const char* text;
};
std::ostream& operator<<(std::ostream& os, const Path& link);

// Appends `filename` to the directory path `dir`, resolving "." and ".." textually without
// touching the file system: /a/b plus .. gives /a, / plus .. stays /, ab plus .. gives "".
void AppendFileName(std::string* dir, const std::string& filename);

// Constant style and script texts: the style of tables of class gridtable, the style and click
// script of the tab bar (needs jQuery), and the framework's banner.
const char* gridtable_style();
const char* TabsHead();
const char* logo();

enum ProfilingType {
    PROFILING_CPU = 0,
    PROFILING_HEAP = 1,
    PROFILING_GROWTH = 2,
    PROFILING_CONTENTION = 3,
};
// "cpu", "heap", "growth", "contention"; "unknown" for any other value.
const char* ProfilingType2String(ProfilingType type);

// Reads /proc/self/cmdline once, at most len bytes. With arguments: every zero byte becomes "\n"
// and the count read is returned (-1 when the read filled buf). Without: the length of the
// program path. -1 on failure (logged). buf is not zero-terminated.
ssize_t ReadCommandLine(char* buf, size_t len, bool with_args);

// The program path as the command line gives it, or "unknown". Computed once.
const char* GetProgramName();
// 32 lower-case hexadecimal digits of the 128-bit MurmurHash3 of the program file; 32 zeros when
// the file cannot be read. Computed once.
const char* GetProgramChecksum();
// The 16-byte MurmurHash3 (x64, 128 bits, seed 0) of a file's bytes. 0, or -1 (logged) when the
// file cannot be opened, leaving `checksum` untouched.
int FileChecksum(const char* file_path, unsigned char* checksum);

// `t` as an HTTP date ("Tue, 15 Dec 2026 18:05:40 GMT") into buf; the length written, or 0 when
// it does not fit.
size_t Time2GMT(time_t t, char* buf, size_t size);

// `s` with "<", ">" and "&" written as entities, for text echoed into an HTML page.
std::string HtmlReplace(const std::string& s);

// Operator checks of the pages that change the process (flags, rpcz switches, profiler runs).
// The header X-Operator-Token equals flags_operator_token, which must be set (compared in
// constant time).
bool HasOperatorToken(Controller* cntl);
// The call came from this host (127.0.0.0/8) through the server's internal port.
bool IsLoopbackOnInternalPort(Controller* cntl);
// A POST with the operator token, or any call from this host through the internal port: what
// starting a profiler or switching rpcz needs (pprof and the page scripts send GETs, so the
// internal port is their way in).
bool IsOperatorRequest(Controller* cntl);

}  // namespace rpc
}  // namespace zelno
