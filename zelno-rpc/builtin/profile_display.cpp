#include "zelno-rpc/builtin/profile_display.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <openssl/sha.h>

#include "base/command_output.h"
#include "base/errno.h"
#include "base/iobuf_builder.h"
#include "base/logging.h"
#include "base/zthread_seam.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/builtin/flame_graph.h"
#include "zelno-rpc/builtin/pprof_script.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/private_dir.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/http_status_code.h"

namespace zelno {
namespace rpc {

namespace {

const char* const PPROF_FILENAME = "pprof.pl";
const char* const kProfileEndMarker = "[addToProfEnd]";

// Guards the check and the rewriting of the script, so no display reads it half written.
pthread_mutex_t s_script_mutex = PTHREAD_MUTEX_INITIALIZER;

std::string Sha256(const char* data, size_t size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data), size, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

bool ReadWholeFile(const std::string& path, std::string* content, bool follow_links) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return false;
    }
    content->clear();
    char buf[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            content->append(buf, n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

// The script on disk holds exactly the carried text afterwards. 0, or -1 (logged).
int EnsurePprofScript(const std::string& path) {
    static const std::string* expected = new std::string(Sha256(pprof_perl(), pprof_perl_size()));
    pthread_mutex_lock(&s_script_mutex);
    int rc = 0;
    std::string present;
    if (!ReadWholeFile(path, &present, false) ||
        Sha256(present.data(), present.size()) != *expected) {
        unlink(path.c_str());
        if (CreatePrivateDirectories(FLAGS_rpc_profiling_dir) != 0) {
            PLOG(ERROR) << "Fail to create directory=`" << FLAGS_rpc_profiling_dir << "'";
            rc = -1;
        } else {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600);
            if (fd < 0) {
                PLOG(ERROR) << "Fail to open `" << path << "'";
                rc = -1;
            } else {
                size_t written = 0;
                while (written < pprof_perl_size()) {
                    const ssize_t n =
                        write(fd, pprof_perl() + written, pprof_perl_size() - written);
                    if (n <= 0 && errno != EINTR) {
                        break;
                    }
                    written += n > 0 ? n : 0;
                }
                if (close(fd) != 0 || written != pprof_perl_size()) {
                    LOG(ERROR) << "Fail to write into " << path;
                    unlink(path.c_str());
                    rc = -1;
                }
            }
        }
    }
    pthread_mutex_unlock(&s_script_mutex);
    return rc;
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool WriteWholeOrNothing(const char* path, const std::vector<base::StringPiece>& pieces) {
    const std::string target = path;
    const size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = target.substr(0, slash);
        if (CreatePrivateDirectories(dir) != 0) {
            LOG(ERROR) << "Fail to create directory=`" << dir << "', " << errno;
            return false;
        }
    }
    char suffix[48];
    snprintf(suffix, sizeof(suffix), ".tmp.%d.%lx", static_cast<int>(getpid()),
             static_cast<unsigned long>(pthread_self()));
    const std::string temporary = target + suffix;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0600);
    if (fd < 0) {
        LOG(ERROR) << "Fail to open `" << temporary << "'";
        return false;
    }
    bool ok = true;
    for (const base::StringPiece& piece : pieces) {
        size_t written = 0;
        while (ok && written < piece.size()) {
            const ssize_t n = write(fd, piece.data() + written, piece.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = false;
            } else {
                written += n;
            }
        }
    }
    if (close(fd) != 0) {
        PLOG(ERROR) << "Fail to close " << temporary;
        ok = false;
    }
    if (!ok) {
        LOG(ERROR) << "Fail to write into " << path;
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path) != 0) {
        PLOG(ERROR) << "Fail to rename " << temporary << " to " << path;
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A flame graph is an image for the page; text and dot output hold C++ names with "<" and "&",
// which a browser must not read as markup.
void Reply(Controller* cntl, const base::IOBuf& prefix, const std::string& text, bool use_html,
           DisplayType type) {
    base::IOBuf& body = cntl->response_attachment();
    body.append(prefix);
    if (use_html) {
        body.append("<pre>");
        body.append(type == kFlameGraph ? text : HtmlReplace(text));
        body.append("</pre></body></html>");
    } else {
        body.append(text);
    }
}

}  // namespace

DisplayType StringToDisplayType(const std::string& value) {
    std::string lower = value;
    for (char& c : lower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "flame") {
        return kFlameGraph;
    }
    if (lower == "dot") {
        return kDot;
    }
    if (lower == "text") {
        return kText;
    }
    return kUnknown;
}

const char* DisplayTypeToString(DisplayType type) {
    switch (type) {
    case kFlameGraph: return "flame";
    case kDot: return "dot";
    case kText: return "text";
    case kUnknown: break;
    }
    return "unknown";
}

bool ReadDisplayType(Controller* cntl, DisplayType* type) {
    *type = kFlameGraph;
    const std::string* text = cntl->http_request().uri().GetQuery("display_type");
    if (text == nullptr) {
        return true;
    }
    *type = StringToDisplayType(*text);
    if (*type == kUnknown) {
        cntl->SetFailed(EINVAL, "Invalid display_type=%s", text->c_str());
        return false;
    }
    return true;
}

bool ValidProfilePath(const base::StringPiece& path) {
    const std::string& dir = FLAGS_rpc_profiling_dir;
    if (path.size() < dir.size() || memcmp(path.data(), dir.data(), dir.size()) != 0) {
        return false;
    }
    char previous = '\0';
    for (size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '/' || c == '_' ||
                             c == '.';
        if (!allowed || (c == '.' && previous == '.')) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool WriteSmallFile(const char* path, const base::StringPiece& content) {
    if (content.empty()) {
        LOG(ERROR) << "Fail to write into " << path;
        return false;
    }
    return WriteWholeOrNothing(path, {content});
}

bool WriteSmallFile(const char* path, const base::IOBuf& content) {
    std::vector<base::StringPiece> pieces;
    for (size_t i = 0; i < content.backing_block_num(); ++i) {
        pieces.push_back(content.backing_block(i));
    }
    return WriteWholeOrNothing(path, pieces);
}

std::string GeneratePerlScriptPath(const std::string& filename) {
    return FLAGS_rpc_profiling_dir + "/" + filename;
}

bool MakeCacheName(char* buf, size_t len, const char* prof_name, const char* base_name,
                   DisplayType type, bool show_ccount) {
    int n;
    if (base_name != nullptr) {
        n = snprintf(buf, len, "%s.cache/base_%s.%s%s", prof_name,
                     LastComponent(base_name).c_str(), DisplayTypeToString(type),
                     show_ccount ? ".ccount" : "");
    } else {
        n = snprintf(buf, len, "%s.cache/%s%s", prof_name, DisplayTypeToString(type),
                     show_ccount ? ".ccount" : "");
    }
    return n >= 0 && static_cast<size_t>(n) < len;
}

void DisplayResult(Controller* cntl, google::protobuf::Closure* done, const char* prof_name,
                   const base::IOBuf& result_prefix) {
    ClosureGuard done_guard(done);
    if (cntl->IsCanceled()) {
        return;
    }
    const URI& uri = cntl->http_request().uri();
    const bool use_html = UseHTML(cntl->http_request());
    const bool show_ccount = uri.GetQuery("ccount") != nullptr;
    const std::string* base_name = uri.GetQuery("base");
    DisplayType type = kFlameGraph;
    if (!ReadDisplayType(cntl, &type)) {
        return;
    }
    if (base_name != nullptr) {
        if (!ValidProfilePath(*base_name)) {
            cntl->SetFailed(EINVAL, "Invalid query `base'");
            return;
        }
        if (!Exists(*base_name)) {
            cntl->SetFailed(EINVAL, "The profile denoted by `base' does not exist");
            return;
        }
    }
    const char* line_end = use_html ? "</body></html>" : "\n";
    char cache_name[256];
    if (!MakeCacheName(cache_name, sizeof(cache_name), prof_name,
                       base_name != nullptr ? base_name->c_str() : nullptr, type, show_ccount)) {
        cntl->response_attachment().append(result_prefix);
        cntl->response_attachment().append(std::string("Fail to make the cache name of ") +
                                           prof_name + line_end);
        cntl->http_response().set_status_code(HTTP_STATUS_INTERNAL_SERVER_ERROR);
        return;
    }
    std::string cached;
    if (ReadWholeFile(cache_name, &cached, false)) {
        VLOG(99) << "Hit cache=" << cache_name;
        Reply(cntl, result_prefix, cached, use_html, type);
        return;
    }

    const std::string script = GeneratePerlScriptPath(PPROF_FILENAME);
    if (EnsurePprofScript(script) != 0) {
        cntl->response_attachment().append(result_prefix);
        cntl->response_attachment().append("Fail to write " + script + line_end);
        cntl->http_response().set_status_code(HTTP_STATUS_INTERNAL_SERVER_ERROR);
        return;
    }
    std::vector<std::string> argv = {"perl", script};
    argv.push_back(type == kFlameGraph ? "--collapsed" : (type == kDot ? "--dot" : "--text"));
    if (show_ccount) {
        argv.push_back("--contentions");
    }
    if (base_name != nullptr) {
        argv.push_back("--base");
        argv.push_back(*base_name);
    }
    argv.push_back(GetProgramName());
    argv.push_back(prof_name);
    std::ostringstream output;
    errno = 0;
    const int rc = base::read_command_output(output, argv, base::CommandStderr::kToOutput);
    if (rc < 0) {
        std::string command;
        for (const std::string& word : argv) {
            command += (command.empty() ? "" : " ") + word;
        }
        cntl->response_attachment().append(result_prefix);
        cntl->response_attachment().append("Fail to execute `" + command + "', " + berror() +
                                           line_end);
        cntl->http_response().set_status_code(HTTP_STATUS_INTERNAL_SERVER_ERROR);
        return;
    }
    std::string names = LastComponent(prof_name);
    if (base_name != nullptr) {
        names += " - " + LastComponent(*base_name);
    }
    std::string rendered = output.str();
    if (type == kFlameGraph && rc == 0) {
        rendered = RenderFlameGraph(rendered, "Flame Graph of " + names);
    }
    std::string result;
    if (uri.GetQuery("view") == nullptr) {
        result = std::string(prof_name) + kProfileEndMarker;
    }
    const std::string delimiter = ",label=\"";
    const size_t label = rendered.find(delimiter);
    if (label != std::string::npos) {
        result.append(rendered, 0, label + delimiter.size());
        result += "[" + names + "]\\l";
        result.append(rendered, label + delimiter.size(), std::string::npos);
    } else {
        result += "[" + names + "]\n" + rendered;
    }
    if (!WriteSmallFile(cache_name, base::StringPiece(result))) {
        LOG(ERROR) << "Fail to write " << cache_name;
    }
    Reply(cntl, result_prefix, result, use_html, type);
}

}  // namespace rpc
}  // namespace zelno
