// zvar::detail::WildcardMatcher: a compiled list of names and wildcard patterns, as the dump
// options and the dump tabs give them ("*_latency*;rpc_?ps,process_cpu_usage").

#pragma once

#include <set>
#include <string>
#include <vector>

namespace zvar {
namespace detail {

// Immutable after construction; const calls may run on any thread.
class WildcardMatcher {
public:
    // Splits wildcards at ',' and ';' (runs of separators give no empty piece; pieces are not
    // trimmed). Pieces containing '*' or question_mark are patterns, the others exact names.
    // on_both_empty is what match() answers when the list held nothing.
    WildcardMatcher(const std::string& wildcards, char question_mark, bool on_both_empty);

    // True when name is one of the exact names or matches a pattern; on_both_empty when the list
    // is empty. '*' matches any run (also none), question_mark exactly one character; the
    // pattern must cover the whole name, compared case-sensitively.
    bool match(const std::string& name) const;

    const std::vector<std::string>& wildcards() const { return _wcs; }
    const std::set<std::string>& exact_names() const { return _exact; }

private:
    char _question_mark;
    bool _on_both_empty;
    std::vector<std::string> _wcs;
    std::set<std::string> _exact;
};

// Whether pattern covers the whole of name ('*' and question_mark as above).
bool wildcard_match(const char* pattern, const char* name, char question_mark);

}  // namespace detail
}  // namespace zvar
