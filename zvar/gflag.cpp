#include "zvar/gflag.h"

#include <stdlib.h>

#include <boost/any.hpp>
#include <gflags/gflags.h>

#include "zvar/secret_flag.h"

namespace zvar {

GFlag::GFlag(const base::StringPiece& gflag_name) { expose(gflag_name); }

GFlag::GFlag(const base::StringPiece& prefix, const base::StringPiece& gflag_name)
    : _gflag_name(gflag_name.data(), gflag_name.size()) {
    expose_as(prefix, gflag_name);
}

void GFlag::describe(std::ostream& os, bool quote_string) const {
    GFLAGS_NAMESPACE::CommandLineFlagInfo info;
    if (!GFLAGS_NAMESPACE::GetCommandLineFlagInfo(flag_name().c_str(), &info)) {
        if (quote_string) {
            os << '"';
        }
        os << "Unknown gflag=" << flag_name();
        if (quote_string) {
            os << '"';
        }
        return;
    }
    const std::string& value =
        is_secret_flag_name(info.name) ? std::string(kSecretMask) : info.current_value;
    if (quote_string && info.type == "string") {
        os << '"' << value << '"';
    } else {
        os << value;
    }
}

void GFlag::get_value(boost::any* value) const {
    GFLAGS_NAMESPACE::CommandLineFlagInfo info;
    if (!GFLAGS_NAMESPACE::GetCommandLineFlagInfo(flag_name().c_str(), &info)) {
        *value = "Unknown gflag=" + flag_name();
    } else if (is_secret_flag_name(info.name)) {
        *value = std::string(kSecretMask);
    } else if (info.type == "string") {
        *value = info.current_value;
    } else if (info.type == "int32") {
        *value = static_cast<int32_t>(strtol(info.current_value.c_str(), nullptr, 10));
    } else if (info.type == "int64") {
        *value = static_cast<int64_t>(strtoll(info.current_value.c_str(), nullptr, 10));
    } else if (info.type == "uint64") {
        *value = static_cast<uint64_t>(strtoull(info.current_value.c_str(), nullptr, 10));
    } else if (info.type == "bool") {
        *value = (info.current_value == "true");
    } else if (info.type == "double") {
        *value = strtod(info.current_value.c_str(), nullptr);
    } else {
        *value = "Unknown type=" + info.type + " of gflag=" + flag_name();
    }
}

std::string GFlag::get_value() const {
    std::string value;
    if (!GFLAGS_NAMESPACE::GetCommandLineOption(flag_name().c_str(), &value)) {
        return "Unknown gflag=" + flag_name();
    }
    if (is_secret_flag_name(flag_name())) {
        return kSecretMask;
    }
    return value;
}

bool GFlag::set_value(const char* value) {
    return !GFLAGS_NAMESPACE::SetCommandLineOption(flag_name().c_str(), value).empty();
}

}  // namespace zvar
