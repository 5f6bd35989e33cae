// Reading built-in pages in tests: curl's answers (status, lower-case headers, body), files and
// the output of short commands. The commands run here bound their own time (pages that render
// profiles run perl over the program's symbols, which takes long on a loaded machine).

#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zelno {
namespace rpc {

struct Reply {
    int status = 0;
    std::string headers;  // lower-case names
    std::string body;

    std::string Header(const std::string& name) const {
        const std::string key = "\n" + name + ": ";
        const size_t pos = headers.find(key);
        if (pos == std::string::npos) {
            return std::string();
        }
        const size_t begin = pos + key.size();
        return headers.substr(begin, headers.find('\r', begin) - begin);
    }
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// What a command prints; the commands run here bound their own time.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    const int rc = pclose(f);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

inline bool HasProgram(const char* path) { return access(path, X_OK) == 0; }

// A GET (or what curl_args asks) of url; the body is written to body_file when given.
inline Reply FetchUrl(const std::string& url, const std::string& scratch_dir,
                      const std::string& curl_args = std::string()) {
    const std::string headers = scratch_dir + "/headers";
    const std::string body = scratch_dir + "/body";
    unlink(headers.c_str());
    unlink(body.c_str());
    const std::string status = RunCommand("curl -s -m 280 -D '" + headers + "' -o '" + body +
                                          "' -w '%{http_code}' " + curl_args + " '" + url + "'");
    Reply r;
    r.status = atoi(status.c_str());
    r.headers = ReadFile(headers);
    for (char& c : r.headers) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    r.body = ReadFile(body);
    return r;
}

}  // namespace rpc
}  // namespace zelno
