#include "proto/access_mode.h"

#include <algorithm>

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

std::string invalid_rule_line(const AuthInfo& rule, int code, const std::string& message,
                              const AuthGroupInfo& group, std::string_view ns_name) {
    std::string line = "invalid cidr: ";
    line += rule.cidr();
    line += ", st:{ errcode: ";
    line += std::to_string(code);
    line += ", errmsg: ";
    line += message;
    line += " }, id:";
    line += group.authgroup_id();
    line += ", name:";
    line += group.authgroup_name();
    line += ", ns_name:";
    line += ns_name;
    return line;
}

}  // namespace

uint32_t host_order_address(uint32_t wire_address) {
    return ((wire_address & 0xFFu) << 24) | ((wire_address & 0xFF00u) << 8) |
           ((wire_address >> 8) & 0xFF00u) | (wire_address >> 24);
}

AuthMode access_mode_from_group(const AuthGroupInfo& group, std::string_view ns_name,
                                uint32_t client_ip, std::vector<std::string>* invalid_rule_lines) {
    if (group.auth_infos_size() == 0 || !names_namespace(group, ns_name)) {
        return AUTH_MODE_NONE;
    }
    std::vector<ParsedRule> rules;
    rules.reserve(group.auth_infos_size());
    for (const auto& rule : group.auth_infos()) {
        ParsedRule parsed;
        std::string message;
        const int code = parse_cidr(rule.cidr(), &parsed.range, &message);
        if (code != 0) {
            if (invalid_rule_lines != nullptr) {
                invalid_rule_lines->push_back(
                    invalid_rule_line(rule, code, message, group, ns_name));
            }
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
