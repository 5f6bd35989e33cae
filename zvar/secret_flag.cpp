#include "zvar/secret_flag.h"

#include <ctype.h>

#include <gflags/gflags.h>

namespace zvar {

const char* const kSecretMask = "******";

bool is_secret_flag_name(const base::StringPiece& name) {
    std::string lower(name.data(), name.size());
    for (char& c : lower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    static const char* const kWords[] = {"key", "secret", "token", "password"};
    for (const char* word : kWords) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

namespace {

bool is_bool_flag(const std::string& name) {
    GFLAGS_NAMESPACE::CommandLineFlagInfo info;
    return GFLAGS_NAMESPACE::GetCommandLineFlagInfo(name.c_str(), &info) && info.type == "bool";
}

}  // namespace

std::string join_arguments_masking_secrets(const std::vector<std::string>& arguments) {
    std::string joined;
    bool mask_next = false;
    for (const std::string& argument : arguments) {
        if (!joined.empty()) {
            joined.push_back(' ');
        }
        if (mask_next) {
            mask_next = false;
            joined += kSecretMask;
            continue;
        }
        if (argument.size() < 2 || argument[0] != '-' || argument == "--") {
            joined += argument;
            continue;
        }
        const size_t dashes = argument[1] == '-' ? 2 : 1;
        const size_t equal = argument.find('=');
        const std::string name = argument.substr(dashes, equal == std::string::npos
                                                             ? std::string::npos
                                                             : equal - dashes);
        if (!is_secret_flag_name(name)) {
            joined += argument;
        } else if (equal != std::string::npos) {
            joined.append(argument, 0, equal + 1);
            joined += kSecretMask;
        } else {
            joined += argument;
            mask_next = !is_bool_flag(name);
        }
    }
    return joined;
}

}  // namespace zvar
