#include "zelno-rpc/builtin/pprof_service.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gperftools/malloc_extension.h>

#include "base/clock.h"
#include "base/command_output.h"
#include "base/errno.h"
#include "base/iobuf.h"
#include "base/logging.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/builtin/hotspots_service.h"
#include "zelno-rpc/builtin/profiler_runs.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/malloc_extension.h"
#include "zelno-rpc/details/tcmalloc_extension.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"

namespace zelno {
namespace rpc {

namespace {

const char* const kDocs = "/usr/share/doc/libgoogle-perftools-dev";

std::map<uintptr_t, std::string>* symbol_map = nullptr;
pthread_once_t s_load_symbolmap_once = PTHREAD_ONCE_INIT;

struct LibInfo {
    uintptr_t start_addr;
    uintptr_t end_addr;
    size_t offset;
    std::string path;
};

// The "seconds" value: 0 when absent; fails the call when malformed. Capped by
// max_profiling_seconds so that one request cannot hold a profiler for hours.
int ReadSeconds(Controller* cntl) {
    const std::string* text = cntl->http_request().uri().GetQuery("seconds");
    if (text == nullptr) {
        return 0;
    }
    char* end = nullptr;
    const long value = strtol(text->c_str(), &end, 10);
    if (*end != '\0') {
        cntl->SetFailed(EINVAL, "Invalid seconds=%s", text->c_str());
        return 0;
    }
    return static_cast<int>(std::min<long>(value, FLAGS_max_profiling_seconds));
}

// D/pprof_C/YYYYmmdd.HHMMSS.<kind>; -1 when it does not fit in len.
int MakeProfName(ProfilingType type, char* buf, size_t len) {
    int n = snprintf(buf, len, "%s/pprof_%s/", FLAGS_rpc_profiling_dir.c_str(),
                     GetProgramChecksum());
    if (n < 0 || static_cast<size_t>(n) >= len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const size_t t = strftime(buf + n, len - n, "%Y%m%d.%H%M%S", &local);
    const int k = t == 0 ? -1 : snprintf(buf + n + t, len - n - t, ".%s", ProfilingType2String(type));
    if (k < 0 || n + t + k >= len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

bool IsOperatorOrFail(Controller* cntl) {
    if (IsOperatorRequest(cntl)) {
        return true;
    }
    cntl->SetFailed(EPERM,
                    "Profiling needs POST with the operator token in X-Operator-Token, or a "
                    "loopback peer on the internal port");
    return false;
}

// Reads the whole profile file into the reply.
void ReplyWithFile(Controller* cntl, const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cntl->SetFailed(ENOENT, "Fail to open %s", path);
        return;
    }
    base::IOPortal portal;
    for (;;) {
        const ssize_t n = portal.append_from_file_descriptor(fd, 1024 * 1024);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            cntl->SetFailed(errno, "Fail to read %s", path);
            close(fd);
            return;
        }
        break;
    }
    close(fd);
    cntl->response_attachment().swap(portal);
}

void TimedProfile(ProfilingType type, Controller* cntl) {
    cntl->http_response().set_content_type("text/plain");
    const int seconds = ReadSeconds(cntl);
    if (seconds <= 0) {
        if (!cntl->Failed()) {
            cntl->SetFailed(EINVAL,
                            "You have to specify ?seconds=N. If you're using pprof, add "
                            "--seconds=N");
        }
        return;
    }
    if (!IsOperatorOrFail(cntl)) {
        return;
    }
    LOG(INFO) << DescribeRequester(cntl) << " requests for " << ProfilingType2String(type)
              << " profile for " << seconds << " seconds";
    char prof_name[256];
    if (MakeProfName(type, prof_name, sizeof(prof_name)) != 0) {
        cntl->SetFailed(errno, "Fail to create .prof file, %s", berror());
        return;
    }
    const ProfilerRunResult rc = type == PROFILING_CPU
                                     ? RunCpuProfiler(prof_name, seconds)
                                     : RunContentionProfiler(prof_name, seconds);
    switch (rc) {
    case PROFILER_RUN_OK:
        ReplyWithFile(cntl, prof_name);
        return;
    case PROFILER_RUN_BUSY:
        cntl->SetFailed(EAGAIN, "Another profiler is running, try again later");
        return;
    case PROFILER_RUN_NO_DIRECTORY: {
        const std::string dir(prof_name, strrchr(prof_name, '/') - prof_name);
        cntl->SetFailed(EPERM, "Fail to create directory=`%s'", dir.c_str());
        return;
    }
    case PROFILER_RUN_NOT_WRITTEN:
        cntl->SetFailed(ENOENT, "Fail to open %s", prof_name);
        return;
    }
}

bool HasExt(const std::string& name, const std::string& ext) {
    const size_t pos = name.find(ext);
    if (pos == std::string::npos) {
        return false;
    }
    const size_t after = pos + ext.size();
    return after == name.size() || name[after] == '.';
}

void ExtractSymbolsFromBinary(std::map<uintptr_t, std::string>& symbols, const LibInfo& info) {
    const int64_t start_ms = base::cpuwide_time_ms();
    std::ostringstream output;
    if (base::read_command_output(output, {"nm", "-C", "-p", info.path},
                                  base::CommandStderr::kDiscard) < 0) {
        LOG(ERROR) << "Fail to popen `nm -C -p " << info.path << "'";
        return;
    }
    std::istringstream lines(output.str());
    std::string line;
    static const char* const kSkipped[] = {"typeinfo ", "VTT ", "vtable ", "global ", "guard "};
    while (std::getline(lines, line)) {
        const char* p = line.c_str();
        while (*p == ' ') {
            ++p;
        }
        char* end = nullptr;
        uintptr_t addr = strtoull(p, &end, 16);
        if (end == p || *end != ' ') {
            continue;
        }
        if (addr < info.start_addr) {
            addr = addr + info.start_addr - info.offset;
        }
        if (addr >= info.end_addr) {
            continue;
        }
        p = end + 1;
        if (p[0] == '\0' || p[1] != ' ') {
            continue;
        }
        p += 2;
        while (*p == ' ') {
            ++p;
        }
        bool skipped = false;
        for (const char* prefix : kSkipped) {
            if (strncmp(p, prefix, strlen(prefix)) == 0) {
                skipped = true;
            }
        }
        if (skipped) {
            continue;
        }
        std::string name;
        for (const char* q = p; *q != '\0' && *q != '\n' && *q != '\r'; ++q) {
            if ((*q == '(' || *q == '<') && q > p &&
                (isalnum(static_cast<unsigned char>(q[-1])) || q[-1] == '_')) {
                break;
            }
            name += *q;
        }
        auto it = symbols.find(addr);
        if (it == symbols.end()) {
            symbols[addr] = name;
        } else if (name.size() < it->second.size()) {
            it->second = name;
        }
    }
    if (symbols.find(info.end_addr) == symbols.end()) {
        symbols[info.end_addr] = std::string();
    }
    VLOG(99) << "Loaded " << info.path << " in " << base::cpuwide_time_ms() - start_ms << "ms";
}

void LoadSymbols() {
    const int64_t start_ms = base::cpuwide_time_ms();
    symbol_map = new std::map<uintptr_t, std::string>;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return;
    }
    // A position-independent program is loaded like a library: its addresses are relocated the
    // same way, by its own executable mapping.
    char exe[PATH_MAX] = {0};
    const ssize_t exe_length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    const std::string program = exe_length > 0 ? std::string(exe, exe_length) : std::string();
    bool has_program_mapping = false;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, maps) > 0) {
        unsigned long start = 0;
        unsigned long end = 0;
        unsigned long offset = 0;
        char perms[8] = {0};
        char path[4096] = {0};
        if (sscanf(line, " %lx-%lx %7s %lx %*s %*s %4095s", &start, &end, perms, &offset,
                   path) != 5) {
            continue;
        }
        if (strlen(perms) != 4 || perms[2] != 'x') {
            continue;
        }
        const std::string lib = path;
        if (!program.empty() && lib == program) {
            has_program_mapping = true;
            ExtractSymbolsFromBinary(*symbol_map, LibInfo{start, end, offset, lib});
        } else if (HasExt(lib, ".so") || HasExt(lib, ".dll") || HasExt(lib, ".dylib") ||
            HasExt(lib, ".bundle")) {
            ExtractSymbolsFromBinary(*symbol_map, LibInfo{start, end, offset, lib});
        }
    }
    free(line);
    fclose(maps);
    if (!has_program_mapping) {
        ExtractSymbolsFromBinary(*symbol_map,
                                 LibInfo{0, UINTPTR_MAX, 0, std::string(program_invocation_name)});
    }
    size_t removed = 0;
    bool previous_empty = false;
    for (auto it = symbol_map->begin(); it != symbol_map->end();) {
        if (it->second.empty() && previous_empty) {
            it = symbol_map->erase(it);
            ++removed;
            continue;
        }
        previous_empty = it->second.empty();
        ++it;
    }
    if (removed != 0) {
        VLOG(99) << "Removed " << removed << " entries";
    }
    VLOG(99) << "Loaded all symbols in " << base::cpuwide_time_ms() - start_ms << "ms";
}

}  // namespace

void PProfService::profile(::google::protobuf::RpcController* cntl_base, const ProfileRequest*,
                           ProfileResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    TimedProfile(PROFILING_CPU, static_cast<Controller*>(cntl_base));
}

void PProfService::contention(::google::protobuf::RpcController* cntl_base,
                              const ProfileRequest*, ProfileResponse*,
                              ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    TimedProfile(PROFILING_CONTENTION, static_cast<Controller*>(cntl_base));
}

void PProfService::heap(::google::protobuf::RpcController* cntl_base, const ProfileRequest*,
                        ProfileResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const ProfilingMallocType type = GetProfilingMallocType();
    if (type == NOT_ENABLED) {
        cntl->SetFailed(ENOMETHOD, "Heap profiler is not enabled%s,check out %s",
                        GetProfilingMallocHintMessage(), kDocs);
        return;
    }
    if (!IsOperatorOrFail(cntl)) {
        return;
    }
    LOG(INFO) << DescribeRequester(cntl) << " requests for heap profile";
    std::string sample;
    if (type == TCMALLOC) {
        GetTcmallocExtension()->GetHeapSample(&sample);
    } else {
        GetJEMallocHeapSample(&sample);
    }
    cntl->http_response().set_content_type("text/plain");
    cntl->response_attachment().append(sample);
}

void PProfService::growth(::google::protobuf::RpcController* cntl_base, const ProfileRequest*,
                          ProfileResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    MallocExtension* extension = GetTcmallocExtension();
    if (extension == nullptr) {
        cntl->SetFailed(ENOMETHOD, "%s, to enable growth profiler, check out %s",
                        berror(ENOMETHOD), kDocs);
        return;
    }
    if (!IsOperatorOrFail(cntl)) {
        return;
    }
    LOG(INFO) << DescribeRequester(cntl) << " requests for growth profile";
    std::string stacks;
    extension->GetHeapGrowthStacks(&stacks);
    cntl->http_response().set_content_type("text/plain");
    cntl->response_attachment().append(stacks);
}

void PProfService::cmdline(::google::protobuf::RpcController* cntl_base, const ProfileRequest*,
                           ProfileResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    char buf[1024];
    const ssize_t n = ReadCommandLine(buf, sizeof(buf), true);
    if (n < 0) {
        cntl->SetFailed(ENOENT, "Fail to read /proc/self/cmdline");
        return;
    }
    cntl->response_attachment().append(buf, n);
}

void PProfService::symbol(::google::protobuf::RpcController* cntl_base, const ProfileRequest*,
                          ProfileResponse*, ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    cntl->http_response().set_content_type("text/plain");
    pthread_once(&s_load_symbolmap_once, LoadSymbols);
    if (cntl->http_request().method() != HTTP_METHOD_POST) {
        char buf[64];
        snprintf(buf, sizeof(buf), "num_symbols: %lu\n",
                 static_cast<unsigned long>(symbol_map->size()));
        cntl->response_attachment().append(buf);
        return;
    }
    std::string body = cntl->request_attachment().to_string();
    size_t pos = 0;
    if (!body.empty() && (body[0] == '\'' || body[0] == '"')) {
        pos = 1;
    }
    std::string out;
    while (pos < body.size()) {
        const size_t plus = body.find('+', pos);
        const size_t end = plus == std::string::npos ? body.size() : plus;
        if (end > pos) {
            const std::string piece = body.substr(pos, end - pos);
            const uintptr_t addr = strtoull(piece.c_str(), nullptr, 16);
            char buf[32];
            auto it = symbol_map->upper_bound(addr);
            if (it != symbol_map->begin() && !(--it)->second.empty()) {
                snprintf(buf, sizeof(buf), "0x%08lx\t", static_cast<unsigned long>(addr));
                out += buf;
                out += it->second;
                out += '\n';
            } else {
                snprintf(buf, sizeof(buf), "0x%08lx\t0x%08lx\n", static_cast<unsigned long>(addr),
                         static_cast<unsigned long>(addr));
                out += buf;
            }
        }
        pos = end + 1;
    }
    cntl->response_attachment().append(out);
}

}  // namespace rpc
}  // namespace zelno
