#include "zelno-rpc/restful.h"

#include <ctype.h>

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include "base/logging.h"
#include "zelno-rpc/details/method_status.h"

namespace zelno {
namespace rpc {

namespace {

base::StringPiece TrimSpaces(base::StringPiece text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// The URL characters of the HTTP/1.x parser (non-strict): tab, form feed, printable ASCII but
// '#' and '?', and every byte of 128 and above.
bool IsUrlChar(unsigned char c) {
    if (c == '\t' || c == '\f' || c >= 128) {
        return true;
    }
    return c >= 33 && c <= 126 && c != '#' && c != '?';
}

// Appends '/' + component for every non-empty component of text split on '/'.
void AppendComponents(base::StringPiece text, std::string* out, bool trailing_slash_each) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == base::StringPiece::npos) {
            end = text.size();
        }
        if (end > pos) {
            if (!trailing_slash_each) {
                out->push_back('/');
            }
            out->append(text.data() + pos, end - pos);
            if (trailing_slash_each) {
                out->push_back('/');
            }
        }
        pos = end + 1;
    }
}

// Comparing postfixes from their last character backwards.
bool ReverseLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

bool SearchOrder(const RestfulMethodProperty* a, const RestfulMethodProperty* b) {
    if (a->path.prefix != b->path.prefix) {
        return a->path.prefix < b->path.prefix;
    }
    if (a->path.has_wildcard != b->path.has_wildcard) {
        return a->path.has_wildcard;
    }
    return ReverseLess(a->path.postfix, b->path.postfix);
}

}  // namespace

std::string RestfulMethodPath::to_string() const {
    std::string out;
    if (!service_name.empty()) {
        out.push_back('/');
        out.append(service_name);
    }
    if (has_wildcard) {
        out.append(prefix);
        out.push_back('*');
        out.append(postfix, 0, postfix.size() - 1);
    } else {
        out.append(prefix, 0, prefix.size() - 1);
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const RestfulMethodPath& path) {
    return os << path.to_string();
}

std::ostream& operator<<(std::ostream& os, const DebugPrinter& printer) {
    const RestfulMethodPath& p = *printer.path;
    return os << "{service=" << p.service_name << " prefix=" << p.prefix
              << " postfix=" << p.postfix << " wildcard=" << p.has_wildcard << '}';
}

bool ParseRestfulPath(base::StringPiece path, RestfulMethodPath* path_out) {
    path = TrimSpaces(path);
    if (path.empty()) {
        LOG(ERROR) << "Parameter[path] is empty";
        return false;
    }
    size_t star_pos = base::StringPiece::npos;
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = path[i];
        if (c == '*') {
            if (star_pos != base::StringPiece::npos) {
                LOG(ERROR) << "More than one wildcard in restful_path=`" << path << '\'';
                return false;
            }
            star_pos = i;
        } else if (!IsUrlChar(c)) {
            LOG(ERROR) << "Invalid character=`" << path[i] << "' (index=" << i
                       << ") in path=`" << path << '\'';
            return false;
        }
    }
    const bool has_wildcard = star_pos != base::StringPiece::npos;
    base::StringPiece first_part = has_wildcard ? path.substr(0, star_pos) : path;
    const base::StringPiece second_part =
        has_wildcard ? path.substr(star_pos + 1) : base::StringPiece();
    while (!first_part.empty() && first_part.front() == '/') {
        first_part.remove_prefix(1);
    }
    path_out->has_wildcard = has_wildcard;
    path_out->service_name.clear();
    path_out->prefix.clear();
    const size_t slash_pos = first_part.find('/');
    if (slash_pos != base::StringPiece::npos) {
        path_out->service_name.assign(first_part.data(), slash_pos);
        const base::StringPiece rest = first_part.substr(slash_pos + 1);
        AppendComponents(rest, &path_out->prefix, false);
        if (has_wildcard && !rest.empty() && rest.back() != '/') {
            LOG(ERROR) << "Pattern A* (A is not ended with /) in path=`" << path
                       << "' is disallowed for performance concerns";
            return false;
        }
        path_out->prefix.push_back('/');
    } else if (!has_wildcard) {
        path_out->service_name.assign(first_part.data(), first_part.size());
        path_out->prefix = "/";
    } else {
        if (!first_part.empty()) {
            LOG(ERROR) << "Pattern A* (A is not ended with /) in path=`" << path
                       << "' is disallowed for performance concerns";
            return false;
        }
        path_out->prefix = "/";
    }
    path_out->postfix.clear();
    if (!has_wildcard) {
        path_out->postfix = "/";
    } else {
        if (second_part.empty() || second_part.front() == '/') {
            path_out->postfix.push_back('/');
        }
        AppendComponents(second_part, &path_out->postfix, true);
    }
    VLOG(100) << "orig_path=" << path << " first_part=" << first_part
              << " second_part=" << second_part << " path=" << DebugPrinter(*path_out);
    return true;
}

bool ParseRestfulMappings(const base::StringPiece& mappings, std::vector<RestfulMapping>* list) {
    if (list == nullptr) {
        LOG(ERROR) << "Param[list] is NULL";
        return false;
    }
    list->clear();
    list->reserve(8);
    size_t nmappings = 0;
    size_t pos = 0;
    while (pos < mappings.size()) {
        size_t end = mappings.find(',', pos);
        if (end == base::StringPiece::npos) {
            end = mappings.size();
        }
        const base::StringPiece item = mappings.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) {
            continue;
        }
        ++nmappings;
        // The separator: a run of '=' followed directly by '>'.
        size_t sep_begin = base::StringPiece::npos;
        size_t sep_end = base::StringPiece::npos;
        for (size_t i = 0; i < item.size(); ++i) {
            if (item[i] != '=') {
                continue;
            }
            size_t j = i;
            while (j < item.size() && item[j] == '=') {
                ++j;
            }
            if (j < item.size() && item[j] == '>') {
                sep_begin = i;
                sep_end = j + 1;
                break;
            }
            i = j;
        }
        if (sep_begin == base::StringPiece::npos) {
            LOG(ERROR) << "Invalid mapping: " << item;
            return false;
        }
        RestfulMapping mapping;
        const base::StringPiece path = item.substr(0, sep_begin);
        if (!ParseRestfulPath(path, &mapping.path)) {
            LOG(ERROR) << "Fail to parse path=`" << path << '\'';
            return false;
        }
        const base::StringPiece name = TrimSpaces(item.substr(sep_end));
        if (name.empty()) {
            LOG(ERROR) << "No method name in " << nmappings << "-th mapping";
            return false;
        }
        mapping.method_name.assign(name.data(), name.size());
        list->push_back(mapping);
    }
    return true;
}

RestfulMap::RestfulMap(const std::string& service_name) : _service_name(service_name) {}

RestfulMap::~RestfulMap() { ClearMethods(); }

bool RestfulMap::AddMethod(const RestfulMethodPath& path, google::protobuf::Service* service,
                           const Server::MethodProperty::OpaqueParams& params,
                           const std::string& method_name, MethodStatus* status) {
    if (service == nullptr) {
        LOG(ERROR) << "Param[service] is NULL";
        return false;
    }
    const google::protobuf::MethodDescriptor* method =
        service->GetDescriptor()->FindMethodByName(method_name);
    if (method == nullptr) {
        LOG(ERROR) << service->GetDescriptor()->full_name() << " has no method called `"
                   << method_name << '\'';
        return false;
    }
    if (path.service_name != _service_name) {
        LOG(ERROR) << "Impossible: path.service_name does not match name of this RestfulMap";
        return false;
    }
    const std::string key = path.to_string();
    auto it = _dedup_map.find(key);
    if (it != _dedup_map.end()) {
        LOG(ERROR) << "Already mapped `" << it->second.path << "' to `"
                   << it->second.method->full_name() << '\'';
        return false;
    }
    RestfulMethodProperty& entry = _dedup_map[key];
    entry.is_builtin_service = false;
    entry.own_method_status = false;
    entry.params = params;
    entry.http_url = nullptr;
    entry.service = service;
    entry.method = method;
    entry.status = status;
    entry.path = path;
    entry.ownership = SERVER_DOESNT_OWN_SERVICE;
    _sorted_paths.clear();
    VLOG(99) << "Mapped `" << path << "' to `" << method->full_name() << '\'';
    return true;
}

size_t RestfulMap::RemoveByPathString(const std::string& path) {
    _sorted_paths.clear();
    return _dedup_map.erase(path);
}

void RestfulMap::ClearMethods() {
    _sorted_paths.clear();
    for (auto& entry : _dedup_map) {
        if (entry.second.own_method_status) {
            delete entry.second.status;
        }
    }
    _dedup_map.clear();
}

void RestfulMap::PrepareForFinding() {
    _sorted_paths.clear();
    _sorted_paths.reserve(_dedup_map.size());
    for (auto& entry : _dedup_map) {
        _sorted_paths.push_back(&entry.second);
    }
    std::sort(_sorted_paths.begin(), _sorted_paths.end(), SearchOrder);
    if (VLOG_IS_ON(100)) {
        std::string order;
        for (const RestfulMethodProperty* p : _sorted_paths) {
            order.push_back(' ');
            order.append(p->path.to_string());
        }
        VLOG(100) << "_sorted_paths(" << _service_name << "):" << order;
    }
}

const Server::MethodProperty* RestfulMap::FindMethodProperty(
    const base::StringPiece& method_path, std::string* unresolved_path) const {
    if (_sorted_paths.empty()) {
        LOG(ERROR) << "_sorted_paths is empty, method_path=" << method_path;
        return nullptr;
    }
    std::string full_path;
    full_path.reserve(method_path.size() + 2);
    AppendComponents(method_path, &full_path, false);
    full_path.push_back('/');

    base::StringPiece sub_path(full_path);
    size_t range_end = _sorted_paths.size();  // candidates lie in [0, range_end)
    while (true) {
        // The last entry of the range whose prefix is not greater than sub_path.
        size_t lo = 0;
        size_t hi = range_end;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (base::StringPiece(_sorted_paths[mid]->path.prefix) <= sub_path) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        size_t candidate = lo == 0 ? 0 : lo - 1;
        while (true) {
            const RestfulMethodProperty* p = _sorted_paths[candidate];
            const std::string& prefix = p->path.prefix;
            if (prefix.size() > sub_path.size() ||
                sub_path.substr(0, prefix.size()) != base::StringPiece(prefix)) {
                break;
            }
            // What follows the prefix, starting with '/'.
            base::StringPiece left(full_path.data() + prefix.size() - 1,
                                   full_path.size() - prefix.size() + 1);
            const std::string& postfix = p->path.postfix;
            bool matched = false;
            if (left.size() >= postfix.size() &&
                left.substr(left.size() - postfix.size()) == base::StringPiece(postfix)) {
                left.remove_suffix(postfix.size());
                if (left.empty() || p->path.has_wildcard) {
                    matched = true;
                } else {
                    VLOG(100) << "Unmatched extra=" << left << " sub_path=" << sub_path
                              << " restful_path=" << p->path;
                }
            }
            if (matched) {
                if (unresolved_path != nullptr) {
                    if (left.empty()) {
                        unresolved_path->clear();
                    } else {
                        unresolved_path->assign(left.data() + 1, left.size() - 1);
                    }
                }
                VLOG(100) << "Matched sub_path=" << sub_path << " with restful_path="
                          << p->path;
                return p;
            }
            if (candidate == 0) {
                VLOG(100) << "Hit beginning, sub_path=" << sub_path;
                return nullptr;
            }
            --candidate;
            if (_sorted_paths[candidate]->path.prefix.size() > sub_path.size()) {
                break;
            }
        }
        VLOG(100) << "sub_path=" << sub_path << " does not match prefix="
                  << _sorted_paths[candidate]->path.prefix;
        if (sub_path.empty()) {
            return nullptr;
        }
        sub_path.remove_suffix(1);
        const size_t last_slash = sub_path.rfind('/');
        if (last_slash == base::StringPiece::npos) {
            return nullptr;
        }
        sub_path = sub_path.substr(0, last_slash + 1);
        if (candidate == 0) {
            return nullptr;
        }
        range_end = candidate;
    }
}

}  // namespace rpc
}  // namespace zelno
