#include "zelno-rpc/policy/route_matcher.h"

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/route_context.h"

namespace zelno {
namespace rpc {

bool PrefixStringMatcher::Match(const std::string& value) const {
    return value.size() >= _prefix.size() && value.compare(0, _prefix.size(), _prefix) == 0;
}

bool SuffixStringMatcher::Match(const std::string& value) const {
    return value.size() >= _suffix.size() &&
           value.compare(value.size() - _suffix.size(), _suffix.size(), _suffix) == 0;
}

bool RegexStringMatcher::Init(const std::string& pattern, std::string* error) {
    return _regex.Init(pattern, *error);
}

bool RangeStringMatcher::Match(const std::string& value) const {
    int64_t number = 0;
    if (!base::StringToInt64(value, &number)) {
        return false;
    }
    if (_has_start && number < _start) {
        return false;
    }
    if (_has_end && number >= _end) {
        return false;
    }
    return true;
}

bool InStringMatcher::Match(const std::string& value) const {
    std::vector<std::string> pieces;
    base::SplitString(value, ',', &pieces);
    for (const std::string& piece : pieces) {
        if (_set.count(piece) != 0) {
            return true;
        }
    }
    return false;
}

namespace {

// A regular-expression matcher on `pattern`, or null after the ERROR line.
std::unique_ptr<StringMatcher> NewRegexMatcher(const std::string& pattern) {
    std::unique_ptr<RegexStringMatcher> matcher(new RegexStringMatcher);
    std::string error;
    if (!matcher->Init(pattern, &error)) {
        LOG(ERROR) << "Invalid regex:" << pattern << " reason:" << error;
        return nullptr;
    }
    return std::unique_ptr<StringMatcher>(matcher.release());
}

// The test of one header rule, by the first field that is set; null after an ERROR line.
std::unique_ptr<StringMatcher> NewHeaderMatcher(const mesh::HeaderMatcher& header) {
    if (header.has_exact_match()) {
        return std::unique_ptr<StringMatcher>(new ExactStringMatcher(header.exact_match()));
    }
    if (header.has_regex_match()) {
        return NewRegexMatcher(header.regex_match());
    }
    if (header.has_range_match()) {
        const mesh::HeaderMatcher::Int64Range& range = header.range_match();
        if (!range.has_start() && !range.has_end()) {
            LOG(WARNING) << "This RangeStringMatcher will match any value";
        }
        return std::unique_ptr<StringMatcher>(new RangeStringMatcher(
            range.has_start(), range.start(), range.has_end(), range.end()));
    }
    if (header.has_present_match()) {
        return std::unique_ptr<StringMatcher>(new PresentStringMatcher);
    }
    if (header.has_prefix_match()) {
        return std::unique_ptr<StringMatcher>(new PrefixStringMatcher(header.prefix_match()));
    }
    if (header.has_suffix_match()) {
        return std::unique_ptr<StringMatcher>(new SuffixStringMatcher(header.suffix_match()));
    }
    if (header.in_match_size() > 0) {
        std::unordered_set<std::string> members(header.in_match().begin(),
                                                 header.in_match().end());
        return std::unique_ptr<StringMatcher>(new InStringMatcher(members));
    }
    LOG(ERROR) << "HeaderMatcher no rules found:" << header.name();
    return nullptr;
}

bool MatchAll(const std::vector<RouteMatcher::KeyMatcher>& rules, RouteContext* context,
              const std::string* (RouteContext::*lookup)(const std::string&)) {
    for (const RouteMatcher::KeyMatcher& rule : rules) {
        const bool passed = RouteMatcher::Match(rule.matcher.get(), (context->*lookup)(rule.key));
        if (passed == rule.invert_match) {
            return false;
        }
    }
    return true;
}

}  // namespace

int RouteMatcher::Init(const mesh::RouteMatch* match) {
    _header_matcher.resize(match->headers_size());
    for (int i = 0; i < match->headers_size(); ++i) {
        const mesh::HeaderMatcher& header = match->headers(i);
        KeyMatcher& rule = _header_matcher[i];
        rule.key = header.name();
        rule.invert_match = header.invert_match();
        rule.matcher = NewHeaderMatcher(header);
        if (rule.matcher == nullptr) {
            return -1;
        }
    }
    _query_string_matcher.resize(match->query_parameters_size());
    for (int i = 0; i < match->query_parameters_size(); ++i) {
        const mesh::QueryParameterMatcher& query = match->query_parameters(i);
        KeyMatcher& rule = _query_string_matcher[i];
        rule.key = query.name();
        rule.invert_match = false;
        if (!query.has_value()) {
            rule.matcher.reset(new PresentStringMatcher);
        } else if (query.regex()) {
            rule.matcher = NewRegexMatcher(query.value());
            if (rule.matcher == nullptr) {
                return -1;
            }
        } else {
            rule.matcher.reset(new ExactStringMatcher(query.value()));
        }
    }
    return 0;
}

bool RouteMatcher::Match(const StringMatcher* matcher, const std::string* value) {
    return value != nullptr && matcher->Match(*value);
}

bool RouteMatcher::Match(RouteContext* context) const {
    return MatchAll(_header_matcher, context, &RouteContext::GetHeader) &&
           MatchAll(_query_string_matcher, context, &RouteContext::GetQuery);
}

}  // namespace rpc
}  // namespace zelno
