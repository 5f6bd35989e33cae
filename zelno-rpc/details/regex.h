// Regex: one compiled, case-insensitive regular expression in PCRE's syntax, for the route
// matchers of route channels and for patterns that arrive in queries or from the control plane.
//
// Patterns are compiled through PCRE's POSIX interface with REG_ICASE and match anywhere in the
// value unless anchored with "^" and "$". Because the patterns come from outside the process, a
// pattern is refused above kMaxPatternBytes, and a match is run under PCRE's match and
// recursion limits: a pattern that would backtrack without end (or recurse deep enough to
// exhaust a user-space thread's stack) gives "no match" instead of taking the calling thread.
//
// Init once, before the object is shared; Match is const and may then run on any thread at once.

#pragma once

#include <stddef.h>

#include <string>

namespace zelno {
namespace rpc {

class Regex {
public:
    // The longest pattern that Init accepts, in bytes.
    static const size_t kMaxPatternBytes = 1024;
    // PCRE's budget of internal match calls for one Match, and of their nesting.
    static const unsigned long kMatchLimit = 100000;
    static const unsigned long kMatchLimitRecursion = 1000;

    Regex();
    ~Regex();

    // Compiles `pattern`; false with the reason appended to `error` when it is too long or does
    // not compile. Called once per object (a second call is a programming error, logged FATAL,
    // and returns false).
    bool Init(const std::string& pattern, std::string& error);

    // True when the pattern is found in `value`. False when it is not, when the match ran out of
    // its limits, and before a successful Init.
    bool Match(const std::string& value) const;

    bool valid() const { return _valid; }

private:
    // The compiled regex_t of PCRE's POSIX interface, kept opaque: that header's names clash with
    // the C library's <regex.h>, which other headers of a program may include.
    void* _regex;
    bool _valid;

    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
};

}  // namespace rpc
}  // namespace zelno
