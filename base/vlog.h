// Verbose logging sites: the machinery behind VLOG(v) (the macro is in base/logging.h).
//
// Each VLOG call site registers itself the first time it runs and from then on holds the verbose
// level in force for its module: the level --verbose_module gives the module, else --verbose.
// Changing either flag (through gflags, which calls the validators below) recomputes every
// registered site at once. Sites are never freed.

#pragma once

#include <stdint.h>

#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace logging {

// One registered call site. Created by add_vlog_site, never destroyed.
class VLogSite {
public:
    // Computes the module names from the source file name as compiled: the module is the file
    // name without directories and extension, the full module the path without extension (empty
    // when the name has neither '.' nor '/'); both in lower case.
    VLogSite(const char* filename, int required_v, int line_no);

    VLogSite* next() const { return _next; }
    void set_next(VLogSite* next) { _next = next; }
    // The level in force for the module. The call site reads it through a pointer without a
    // lock, so it is written with atomic stores only.
    int v() const { return __atomic_load_n(&_v, __ATOMIC_RELAXED); }
    void set_v(int v) { __atomic_store_n(&_v, v, __ATOMIC_RELAXED); }
    const int* v_address() const { return &_v; }
    int required_v() const { return _required_v; }
    int line_no() const { return _line_no; }
    const std::string& module() const { return _module; }
    const std::string& full_module() const { return _full_module; }

private:
    VLogSite* _next;
    int _v;
    int _required_v;
    int _line_no;
    std::string _module;
    std::string _full_module;
};

// The parsed value of --verbose_module.
class VModuleList {
public:
    // Parses "NAME=LEVEL,NAME=LEVEL,...": empty entries and names are dropped, names are trimmed
    // and lower-cased, a missing or empty level means INT_MAX, a malformed one counts its leading
    // digits. Names with '*' or '?' are patterns, tried later-first. Null text gives an empty
    // list. Always returns 0.
    int init(const char* text);

    // The level for a site's module: an exact name (module, then full module) first, then the
    // first matching pattern, else default_level.
    int find_verbose_level(const std::string& module, const std::string& full_module,
                           int default_level) const;

    void print(std::ostream& os) const;

private:
    std::map<std::string, int> _exact_names;
    std::vector<std::pair<std::string, int>> _wild_names;
};

// Glob match of the whole text against the whole pattern: '*' matches any run (the empty one
// included), '?' one character, anything else itself, case-sensitively.
bool wildcmp(const char* pattern, const char* text);

// Visitor of print_vlog_sites.
class VLogSitePrinter {
public:
    struct Site {
        int current_verbose_level;
        int required_verbose_level;
        int line_no;
        std::string full_module;
    };

    virtual ~VLogSitePrinter() {}
    virtual void print(const Site& site) = 0;
};

// Calls printer->print once for each registered site, newest first.
void print_vlog_sites(VLogSitePrinter* printer);

// The validators of --verbose and --verbose_module: apply the new value to every registered
// site. validate_vmodule refuses only when it cannot allocate.
bool validate_v(const char* flag_name, int32_t v);
bool validate_vmodule(const char* flag_name, const std::string& text);

}  // namespace logging
