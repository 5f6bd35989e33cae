// RouteMatcher: the rule set of one router of a condition-selective channel, built once from a
// mesh::RouteMatch: header rules (exact, prefix, suffix, regular expression, integer range,
// present, member of a list; each may be inverted) and query-parameter rules (exact, regular
// expression, present). A request matches when every rule passes.
//
// Built before the channel is shared; Match is then read-only and runs on any thread at once.
// Per call a rule costs one lookup on the route context and one comparison: patterns are compiled
// and lists turned into hash sets when the matcher is built.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "zelno-rpc/details/regex.h"

namespace mesh {
class RouteMatch;
}  // namespace mesh

namespace zelno {
namespace rpc {

class RouteContext;

// One test on a header or query value.
class StringMatcher {
public:
    virtual ~StringMatcher() {}
    virtual bool Match(const std::string& value) const = 0;
};

// The same bytes (two empty texts are equal).
class ExactStringMatcher : public StringMatcher {
public:
    explicit ExactStringMatcher(const std::string& value) : _val(value) {}
    bool Match(const std::string& value) const override { return value == _val; }

private:
    std::string _val;
};

// Begins with the prefix (an empty prefix matches every value).
class PrefixStringMatcher : public StringMatcher {
public:
    explicit PrefixStringMatcher(const std::string& prefix) : _prefix(prefix) {}
    bool Match(const std::string& value) const override;

private:
    std::string _prefix;
};

// Ends with the suffix (an empty suffix matches every value).
class SuffixStringMatcher : public StringMatcher {
public:
    explicit SuffixStringMatcher(const std::string& suffix) : _suffix(suffix) {}
    bool Match(const std::string& value) const override;

private:
    std::string _suffix;
};

// The case-insensitive pattern is found in the value (see Regex for its limits).
class RegexStringMatcher : public StringMatcher {
public:
    // False with the reason appended to `error` when the pattern is refused.
    bool Init(const std::string& pattern, std::string* error);
    bool Match(const std::string& value) const override { return _regex.Match(value); }

private:
    Regex _regex;
};

// The whole value is a signed 64-bit decimal n with start <= n (when bounded below) and
// n < end (when bounded above).
class RangeStringMatcher : public StringMatcher {
public:
    RangeStringMatcher(bool has_start, int64_t start, bool has_end, int64_t end)
        : _has_start(has_start), _has_end(has_end), _start(start), _end(end) {}
    bool Match(const std::string& value) const override;

private:
    bool _has_start;
    bool _has_end;
    int64_t _start;
    int64_t _end;
};

// The value exists.
class PresentStringMatcher : public StringMatcher {
public:
    bool Match(const std::string& /*value*/) const override { return true; }
};

// One of the value's ","-separated pieces, trimmed of ASCII whitespace, is a member of the set.
class InStringMatcher : public StringMatcher {
public:
    explicit InStringMatcher(const std::unordered_set<std::string>& members) : _set(members) {}
    bool Match(const std::string& value) const override;

private:
    std::unordered_set<std::string> _set;
};

class RouteMatcher {
public:
    // 0, or -1 (logged at ERROR) for a header rule without a test or a pattern that is refused.
    // `match` must not be null. A failed matcher is only destroyed.
    int Init(const mesh::RouteMatch* match);
    // True when every rule passes for the request of `context`; a matcher without rules matches
    // every request.
    bool Match(RouteContext* context) const;
    // False for a missing value, else the matcher's verdict.
    static bool Match(const StringMatcher* matcher, const std::string* value);

    struct KeyMatcher {
        std::string key;
        std::unique_ptr<StringMatcher> matcher;
        // The rule passes only when the test fails (a missing header passes); never set for
        // query parameters.
        bool invert_match = false;
    };

private:
    std::vector<KeyMatcher> _header_matcher;
    std::vector<KeyMatcher> _query_string_matcher;
};

}  // namespace rpc
}  // namespace zelno
