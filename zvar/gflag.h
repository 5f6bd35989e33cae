// zvar::GFlag: a variable whose value is the current value of one command-line flag, read from
// the flag library at every read, so that a flag can be listed, described and dumped like any
// metric and changed through it. Values of secret flags (see secret_flag.h) read "******".

#pragma once

#include <string>

#include "zvar/variable.h"

namespace zvar {

// Thread-safe: the flag library serialises every read and write.
class GFlag : public Variable {
public:
    // Exposed under the flag's name (normalised, so a name that normalisation changes no longer
    // finds its flag: use the two-argument form for those).
    explicit GFlag(const base::StringPiece& gflag_name);
    // Exposed as prefix plus flag name; the flag is looked up under gflag_name itself.
    GFlag(const base::StringPiece& prefix, const base::StringPiece& gflag_name);
    ~GFlag() override { hide(); }

    // The current value, between double quotes for string flags when quote_string is set;
    // "Unknown gflag=<name>" for a missing flag.
    void describe(std::ostream& os, bool quote_string) const override;
    // The value with the flag's type (int32, int64, uint64, bool, double or string).
    void get_value(boost::any* value) const override;

    // The current value as text, or "Unknown gflag=<name>".
    std::string get_value() const;
    // true when the flag library accepted the value (false for an unknown flag or a value its
    // validator refuses).
    bool set_value(const char* value);

    // The flag's name when it was given apart from the registered name, else empty.
    const std::string& gflag_name() const { return _gflag_name; }

private:
    const std::string& flag_name() const { return _gflag_name.empty() ? name() : _gflag_name; }

    std::string _gflag_name;
};

}  // namespace zvar
