#include "client/request_key.h"

#include <errno.h>
#include <string.h>

namespace tovrafs {

std::atomic<uint64_t> g_next_log_id{0};

std::ostream& operator<<(std::ostream& os, const TovraRequestKey& key) {
    return os << "TovraRequestKey{nsid: " << key.nsid << ", apath: " << key.apath
              << ", log_id: " << key.log_id << "}";
}

std::string parent_apath(const std::string& apath) {
    const size_t slash = apath.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return apath.substr(0, slash);
}

}  // namespace tovrafs

namespace tovrafs {

std::string get_absolute_path(const char* ns_name, const std::string& path) {
    const size_t ns_length = strlen(ns_name);
    std::string apath;
    apath.reserve(path.size() + ns_length + 1);
    apath.push_back('/');
    apath.append(ns_name, ns_length);
    if (path != "/") {
        apath.append(path);
    }
    return apath;
}

base::Status normalize_request_path(const char* ns_name, const char* path, TovraRequestKey* key) {
    if (path == nullptr || path[0] == '\0') {
        return base::Status(ENODEV, "empty path");
    }
    if (path[0] != '/') {
        return base::Status(ENODEV, "invalid path");
    }
    const size_t length = strlen(path);
    std::string rpath;
    rpath.reserve(length);
    size_t pos = 0;
    while (pos < length) {
        while (pos < length && path[pos] == '/') {
            ++pos;
        }
        const size_t begin = pos;
        while (pos < length && path[pos] != '/') {
            ++pos;
        }
        const size_t segment_length = pos - begin;
        if (segment_length == 0) {
            break;
        }
        if (segment_length == 1 && path[begin] == '.') {
            return base::Status(ENODEV, "contain .");
        }
        if (segment_length == 2 && path[begin] == '.' && path[begin + 1] == '.') {
            return base::Status(ENODEV, "contain ..");
        }
        rpath.push_back('/');
        rpath.append(path + begin, segment_length);
    }
    if (rpath.empty()) {
        rpath = "/";
    }
    key->apath = get_absolute_path(ns_name, rpath);
    key->rpath = std::move(rpath);
    return base::Status::OK();
}

namespace {

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

base::Status check_utf8(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = p[0];
        size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = is_continuation(p[1]) ? 2 : 0;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // The zero terminator is no continuation byte, so p[2] is read only after p[1] was one.
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            if (p[1] >= low && p[1] <= high && is_continuation(p[2]) &&
                !(lead == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))) {
                length = 3;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (p[1] >= low && p[1] <= high && is_continuation(p[2]) && is_continuation(p[3])) {
                length = 4;
            }
        }
        if (length == 0) {
            return base::Status(EINVAL, "not encoded with utf-8");
        }
        p += length;
    }
    return base::Status::OK();
}

TovraRequestKey parent_request_key(const char* ns_name, const TovraRequestKey& key) {
    TovraRequestKey parent;
    const size_t slash = key.rpath.rfind('/');
    parent.rpath = (slash == std::string::npos || slash == 0) ? "/" : key.rpath.substr(0, slash);
    parent.apath = get_absolute_path(ns_name, parent.rpath);
    parent.nsid = key.nsid;
    parent.log_id = key.log_id;
    return parent;
}

}  // namespace tovrafs
