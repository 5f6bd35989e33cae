#include "zelno-rpc/builtin/common.h"

#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gflags/gflags.h>

#include "base/files/scoped_file.h"
#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {

// Under the log directory of the mount client (its default "log"), never the working directory.
DEFINE_string(rpc_profiling_dir, "log/rpc_data/profiling", "For storing profiling results.");

bool UseHTML(const HttpHeader& request) {
    const std::string* console = request.uri().GetQuery("console");
    if (console != nullptr) {
        return strtol(console->c_str(), nullptr, 10) == 0;
    }
    const std::string* agent = request.GetHeader("User-Agent");
    if (agent == nullptr) {
        return false;
    }
    return agent->find("curl/") == std::string::npos;
}

bool SupportGzip(Controller* cntl) {
    const std::string* encodings = cntl->http_request().GetHeader("Accept-Encoding");
    return encodings != nullptr && encodings->find("gzip") != std::string::npos;
}

namespace {

bool MatchWildcard(const std::string& name, const std::string& pattern) {
    size_t n = 0;
    size_t p = 0;
    size_t star_p = std::string::npos;  // pattern position after the last "*"
    size_t star_n = 0;                  // name position that "*" is tried to end at next
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            if (p + 1 == pattern.size()) {
                return true;
            }
            star_p = ++p;
            star_n = n;
        } else if (p < pattern.size() && (pattern[p] == '$' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star_p != std::string::npos) {
            p = star_p;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace

bool MatchAnyWildcard(const std::string& name, const std::vector<std::string>& wildcards) {
    for (const std::string& pattern : wildcards) {
        if (MatchWildcard(name, pattern)) {
            return true;
        }
    }
    return false;
}

void PrintRealDateTime(std::ostream& os, int64_t realtime_us) {
    PrintRealDateTime(os, realtime_us, false);
}

void PrintRealDateTime(std::ostream& os, int64_t realtime_us, bool ignore_microseconds) {
    const time_t seconds = realtime_us / 1000000L;
    const int64_t micros = realtime_us % 1000000L;
    struct tm local;
    localtime_r(&seconds, &local);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y/%m/%d-%H:%M:%S", &local);
    os << buf;
    if (!ignore_microseconds) {
        const char old_fill = os.fill('0');
        os << '.';
        os.width(6);
        os << micros;
        os.fill(old_fill);
    }
}

std::ostream& operator<<(std::ostream& os, const PrintedAsDateTime& t) {
    PrintRealDateTime(os, t.realtime);
    return os;
}

namespace {
const base::EndPoint s_local_sentinel;
}  // namespace

const base::EndPoint* Path::LOCAL = &s_local_sentinel;

std::ostream& operator<<(std::ostream& os, const Path& link) {
    if (link.html_addr != nullptr) {
        if (link.html_addr == Path::LOCAL) {
            os << "<a href=\"";
        } else {
            os << "<a href=\"http://" << *link.html_addr;
        }
        os << link.uri << "\">";
    }
    os << (link.text != nullptr ? link.text : link.uri);
    if (link.html_addr != nullptr) {
        os << "</a>";
    }
    return os;
}

void AppendFileName(std::string* dir, const std::string& filename) {
    if (dir->empty()) {
        *dir = filename;
        return;
    }
    if (filename.empty() || filename == ".") {
        return;
    }
    if (filename != "..") {
        if (dir->back() != '/') {
            dir->push_back('/');
        }
        dir->append(filename);
        return;
    }
    const bool is_absolute = (*dir)[0] == '/';
    int levels = 1;
    while (true) {
        size_t last = dir->size() - 1;
        while (last > 0 && (*dir)[last] == '/') {
            --last;
        }
        if (last == 0) {
            dir->clear();
            break;
        }
        dir->resize(last + 1);
        const size_t slash = dir->rfind('/');
        if (slash == std::string::npos) {
            dir->clear();
            --levels;
            break;
        }
        const std::string component = dir->substr(slash + 1);
        if (component == "..") {
            ++levels;
        } else if (component != ".") {
            --levels;
        }
        size_t cut = slash;
        while (cut > 0 && (*dir)[cut - 1] == '/') {
            --cut;
        }
        dir->resize(cut);
        if (dir->empty() || levels <= 0) {
            break;
        }
    }
    if (dir->empty()) {
        if (is_absolute) {
            *dir = "/";
        } else if (levels > 0) {
            *dir = "..";
            for (int i = 1; i < levels; ++i) {
                dir->append("/..");
            }
        }
    }
}

const char* gridtable_style() {
    return "<style type=\"text/css\">\n"
           "table.gridtable {\n"
           "  color:#333333;\n"
           "  border-width:1px;\n"
           "  border-color:#666666;\n"
           "  border-collapse:collapse;\n"
           "}\n"
           "table.gridtable th {\n"
           "  border-width:1px;\n"
           "  padding:3px;\n"
           "  border-style:solid;\n"
           "  border-color:#666666;\n"
           "  background-color:#eeeeee;\n"
           "}\n"
           "table.gridtable td {\n"
           "  border-width:1px;\n"
           "  padding:3px;\n"
           "  border-style:solid;\n"
           "  border-color:#666666;\n"
           "  background-color:#ffffff;\n"
           "}\n"
           "</style>\n";
}

const char* TabsHead() {
    return "<style type=\"text/css\">\n"
           "ol,ul { list-style:none; }\n"
           ".tabs-menu {\n"
           "  position: fixed;\n"
           "  top: 0px;\n"
           "  left: 0px;\n"
           "  height: 40px;\n"
           "  width: 100%;\n"
           "  clear: both;\n"
           "  padding: 0px;\n"
           "  margin: 0px;\n"
           "  background-color: #606060;\n"
           "  border:none;\n"
           "  overflow: hidden;\n"
           "  box-shadow: 0px 1px 2px #909090;\n"
           "  z-index: 5;\n"
           "}\n"
           ".tabs-menu li {\n"
           "  float:left;\n"
           "  fill:none;\n"
           "  border:none;\n"
           "  padding:10px 30px 10px 30px;\n"
           "  text-align:center;\n"
           "  cursor:pointer;\n"
           "  color:#dddddd;\n"
           "  font-weight: bold;\n"
           "  font-family: \"Segoe UI\", Calibri, Arial;\n"
           "}\n"
           ".tabs-menu li.current {\n"
           "  color:#FFFFFF;\n"
           "  background-color: #303030;\n"
           "}\n"
           ".tabs-menu li.help {\n"
           "  float:right;\n"
           "}\n"
           ".tabs-menu li:hover {\n"
           "  background-color: #303030;\n"
           "}\n"
           "</style>\n"
           "<script type=\"text/javascript\">\n"
           "$(function() {\n"
           "  $(\".tabs-menu li\").click(function(event) {\n"
           "    window.location.href = $(this).attr('id');\n"
           "  });\n"
           "});\n"
           "</script>\n";
}

const char* logo() {
    return "            __                                    \n"
           "  ____  ___/ /___  ____        _________  _____   \n"
           " /_  / / _ \\/ / __ \\/ __ \\______/ ___/ __ \\/ ___/   \n"
           "  / /_/  __/ / / / / /_/ /_____/ /  / /_/ / /__     \n"
           " /___/\\___/_/_/ /_/\\____/     /_/  / .___/\\___/     \n"
           "                                  /_/              \n";
}

const char* ProfilingType2String(ProfilingType type) {
    switch (type) {
    case PROFILING_CPU:
        return "cpu";
    case PROFILING_HEAP:
        return "heap";
    case PROFILING_GROWTH:
        return "growth";
    case PROFILING_CONTENTION:
        return "contention";
    }
    return "unknown";
}

ssize_t ReadCommandLine(char* buf, size_t len, bool with_args) {
    base::ScopedFD fd(open("/proc/self/cmdline", O_RDONLY));
    if (!fd.is_valid()) {
        LOG(ERROR) << "Fail to open /proc/self/cmdline";
        return -1;
    }
    const ssize_t nr = read(fd.get(), buf, len);
    if (nr <= 0) {
        LOG(ERROR) << "Fail to read /proc/self/cmdline";
        return -1;
    }
    if (with_args) {
        if (static_cast<size_t>(nr) == len) {
            LOG(ERROR) << "buf is not big enough";
            return -1;
        }
        for (ssize_t i = 0; i < nr; ++i) {
            if (buf[i] == '\0') {
                buf[i] = '\n';
            }
        }
        return nr;
    }
    for (ssize_t i = 0; i < nr; ++i) {
        if (buf[i] == '\0') {
            return i;
        }
    }
    if (static_cast<size_t>(nr) == len) {
        LOG(ERROR) << "buf is not big enough";
        return -1;
    }
    return nr;
}

namespace {

pthread_once_t s_program_name_once = PTHREAD_ONCE_INIT;
char s_program_name_buf[256];
const char* s_program_name = "unknown";

void InitProgramName() {
    const ssize_t n = ReadCommandLine(s_program_name_buf, sizeof(s_program_name_buf) - 1, false);
    if (n > 0) {
        s_program_name_buf[n] = '\0';
        s_program_name = s_program_name_buf;
    }
}

pthread_once_t s_program_checksum_once = PTHREAD_ONCE_INIT;
// A program file that cannot be read leaves the checksum all zeros.
char s_program_checksum[33] = "00000000000000000000000000000000";

void InitProgramChecksum() {
    unsigned char checksum[16];
    if (FileChecksum(GetProgramName(), checksum) != 0) {
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        s_program_checksum[i * 2] = kHex[checksum[i] >> 4];
        s_program_checksum[i * 2 + 1] = kHex[checksum[i] & 0xF];
    }
    s_program_checksum[32] = '\0';
}

}  // namespace

const char* GetProgramName() {
    pthread_once(&s_program_name_once, InitProgramName);
    return s_program_name;
}

const char* GetProgramChecksum() {
    pthread_once(&s_program_checksum_once, InitProgramChecksum);
    return s_program_checksum;
}

int FileChecksum(const char* file_path, unsigned char* checksum) {
    base::ScopedFD fd(open(file_path, O_RDONLY));
    if (!fd.is_valid()) {
        PLOG(ERROR) << "Fail to open `" << file_path << "'";
        return -1;
    }
    base::MurmurHash3_x64_128_Context ctx;
    base::MurmurHash3_x64_128_Init(&ctx, 0);
    char buf[16384];
    ssize_t nr;
    while ((nr = read(fd.get(), buf, sizeof(buf))) > 0) {
        base::MurmurHash3_x64_128_Update(&ctx, buf, static_cast<int>(nr));
    }
    uint64_t words[2];
    base::MurmurHash3_x64_128_Final(words, &ctx);
    for (int w = 0; w < 2; ++w) {
        for (int b = 0; b < 8; ++b) {
            checksum[w * 8 + b] = static_cast<unsigned char>(words[w] >> (8 * b));
        }
    }
    return 0;
}

size_t Time2GMT(time_t t, char* buf, size_t size) {
    struct tm gmt;
    gmtime_r(&t, &gmt);
    return strftime(buf, size, "%a, %d %b %Y %H:%M:%S %Z", &gmt);
}

std::string HtmlReplace(const std::string& s) {
    size_t pos = s.find_first_of("<>&");
    if (pos == std::string::npos) {
        return s;
    }
    std::string out;
    out.reserve(s.size() + 16);
    size_t begin = 0;
    for (; pos != std::string::npos; pos = s.find_first_of("<>&", begin)) {
        out.append(s, begin, pos - begin);
        switch (s[pos]) {
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        default:
            out.append("&amp;");
            break;
        }
        begin = pos + 1;
    }
    out.append(s, begin, std::string::npos);
    return out;
}

namespace {

bool EqualInConstantTime(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

bool HasOperatorToken(Controller* cntl) {
    const std::string* token = cntl->http_request().GetHeader("X-Operator-Token");
    return token != nullptr && !FLAGS_flags_operator_token.empty() &&
           EqualInConstantTime(*token, FLAGS_flags_operator_token);
}

bool IsLoopbackOnInternalPort(Controller* cntl) {
    const Server* server = cntl->server();
    const int internal_port = server != nullptr ? server->options().internal_port : -1;
    const uint32_t peer_ip = ntohl(base::ip2int(cntl->remote_side().ip));
    return internal_port > 0 && cntl->local_side().port == internal_port &&
           (peer_ip >> 24) == 127;
}

bool IsOperatorRequest(Controller* cntl) {
    return (cntl->http_request().method() == HTTP_METHOD_POST && HasOperatorToken(cntl)) ||
           IsLoopbackOnInternalPort(cntl);
}

}  // namespace rpc
}  // namespace zelno
