#include "proto/access_mode.h"

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "proto/cidr.h"

namespace tovrafs {

namespace {

struct ParsedRule {
    CidrRange range;
    AuthMode mode;
};

bool names_namespace(const AuthGroupInfo& group, std::string_view ns_name) {
    for (const auto& name : group.ns_names()) {
        if (name == ns_name) {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t host_order_address(uint32_t wire_address) {
    return ((wire_address & 0xFFu) << 24) | ((wire_address & 0xFF00u) << 8) |
           ((wire_address >> 8) & 0xFF00u) | (wire_address >> 24);
}

AuthMode access_mode_from_group(const AuthGroupInfo& group, std::string_view ns_name,
                                uint32_t client_ip) {
    if (group.auth_infos_size() == 0 || !names_namespace(group, ns_name)) {
        return AUTH_MODE_NONE;
    }
    std::vector<ParsedRule> rules;
    rules.reserve(group.auth_infos_size());
    for (const auto& rule : group.auth_infos()) {
        ParsedRule parsed;
        const base::Status status = parse_cidr(rule.cidr(), &parsed.range);
        if (!status.ok()) {
            LOG(ERROR) << "invalid cidr: " << rule.cidr() << ", st:{ errcode: "
                       << status.error_code() << ", errmsg: " << status.error_data()
                       << " }, id:" << group.authgroup_id()
                       << ", name:" << group.authgroup_name() << ", ns_name:" << ns_name;
            continue;
        }
        parsed.mode = rule.mode();
        rules.push_back(parsed);
    }
    // Most specific range first; among equal prefixes the group's order decides.
    std::stable_sort(rules.begin(), rules.end(), [](const ParsedRule& a, const ParsedRule& b) {
        return a.range.prefix_length > b.range.prefix_length;
    });
    const uint32_t address = host_order_address(client_ip);
    for (const auto& rule : rules) {
        if (cidr_contains(rule.range, address)) {
            return rule.mode;
        }
    }
    return AUTH_MODE_NONE;
}

}  // namespace tovrafs
