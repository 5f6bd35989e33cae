#include "zelno-rpc/policy/list_naming_service.h"

#include <ctype.h>

#include <string>

#include <gflags/gflags.h>

#include "base/logging.h"

DEFINE_string(list_naming_splitter, "", "The key to split servers in list://");

namespace zelno {
namespace rpc {
namespace policy {

bool SplitIntoServerAndTag(const base::StringPiece& entry, base::StringPiece* server,
                           base::StringPiece* tag) {
    const char* position = entry.data();
    const char* const end = entry.data() + entry.size();
    while (position != end && isspace(static_cast<unsigned char>(*position))) {
        ++position;
    }
    if (position == end || *position == '#') {
        return false;
    }
    const char* const address_begin = position;
    while (position != end && !isspace(static_cast<unsigned char>(*position))) {
        ++position;
    }
    if (server != nullptr) {
        server->set(address_begin, position - address_begin);
    }
    if (position == end) {
        return true;
    }
    while (position != end && isspace(static_cast<unsigned char>(*position))) {
        ++position;
    }
    if (position == end || *position == '#') {
        if (tag != nullptr) {
            tag->clear();
        }
        return true;
    }
    const char* const tag_begin = position;
    while (position != end && *position != '#') {
        ++position;
    }
    const char* tag_end = position;
    while (tag_end != tag_begin && isspace(static_cast<unsigned char>(tag_end[-1]))) {
        --tag_end;
    }
    if (tag != nullptr) {
        tag->set(tag_begin, tag_end - tag_begin);
    }
    return true;
}

void AppendServerOfEntry(const base::StringPiece& entry, std::set<ServerNode>* seen,
                         std::vector<ServerNode>* servers) {
    base::StringPiece address;
    base::StringPiece tag;
    if (!SplitIntoServerAndTag(entry, &address, &tag)) {
        return;
    }
    const std::string address_text = address.as_string();
    base::EndPoint point;
    if (base::str2endpoint(address_text.c_str(), &point) != 0 &&
        base::hostname2endpoint(address_text.c_str(), &point) != 0) {
        LOG(ERROR) << "Invalid address=`" << address_text << '\'';
        return;
    }
    ServerNode node(point, tag.as_string());
    if (seen->insert(node).second) {
        servers->push_back(node);
    } else {
        VLOG(99) << "Duplicated server=" << node;
    }
}

int ListNamingService::GetServers(const char* service_name, std::vector<ServerNode>* servers) {
    servers->clear();
    if (service_name == nullptr) {
        LOG(FATAL) << "Param[service_name] is NULL";
        return -1;
    }
    const std::string splitter_flag = FLAGS_list_naming_splitter;
    char separator = ',';
    if (!splitter_flag.empty()) {
        separator = splitter_flag[0];
        if (splitter_flag.size() > 1) {
            LOG(WARNING) << "The gflag --list_naming_splitter should have only one character, "
                            "but "
                         << splitter_flag.size() << " characters are given. "
                         << "The first character [" << separator << "] is used.";
        }
    }
    std::set<ServerNode> seen;
    const base::StringPiece all(service_name);
    size_t field_begin = 0;
    while (field_begin <= all.size()) {
        size_t field_end = all.find(separator, field_begin);
        if (field_end == base::StringPiece::npos) {
            field_end = all.size();
        }
        if (field_end > field_begin) {
            AppendServerOfEntry(all.substr(field_begin, field_end - field_begin), &seen, servers);
        }
        field_begin = field_end + 1;
    }
    VLOG(99) << "Got " << servers->size() << (servers->size() > 1 ? " servers" : " server");
    return 0;
}

int ListNamingService::RunNamingService(const char* service_name, NamingServiceActions* actions) {
    std::vector<ServerNode> servers;
    if (GetServers(service_name, &servers) != 0) {
        servers.clear();
    }
    actions->ResetServers(servers);
    return 0;
}

void ListNamingService::Describe(std::ostream& os, const DescribeOptions&) const { os << "list"; }

NamingService* ListNamingService::New() const { return new ListNamingService; }

void ListNamingService::Destroy() { delete this; }

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
