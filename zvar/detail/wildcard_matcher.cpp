#include "zvar/detail/wildcard_matcher.h"

namespace zvar {
namespace detail {

bool wildcard_match(const char* pattern, const char* name, char question_mark) {
    // One pass with a single backtrack point: after a '*', a later mismatch restarts the pattern
    // just after that star against one more character of the name.
    while (*name && *pattern != '*') {
        if (*pattern != *name && *pattern != question_mark) {
            return false;
        }
        ++pattern;
        ++name;
    }
    const char* star_resume = nullptr;
    const char* name_resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            if (!*++pattern) {
                return true;
            }
            star_resume = pattern;
            name_resume = name + 1;
        } else if (*pattern == *name || *pattern == question_mark) {
            ++pattern;
            ++name;
        } else {
            pattern = star_resume;
            name = name_resume++;
        }
    }
    while (*pattern == '*') {
        ++pattern;
    }
    return !*pattern;
}

WildcardMatcher::WildcardMatcher(const std::string& wildcards, char question_mark,
                                 bool on_both_empty)
    : _question_mark(question_mark), _on_both_empty(on_both_empty) {
    size_t begin = 0;
    while (begin < wildcards.size()) {
        const size_t end = wildcards.find_first_of(",;", begin);
        const size_t piece_end = (end == std::string::npos) ? wildcards.size() : end;
        if (piece_end > begin) {
            std::string piece = wildcards.substr(begin, piece_end - begin);
            if (piece.find('*') != std::string::npos ||
                piece.find(question_mark) != std::string::npos) {
                _wcs.push_back(piece);
            } else {
                _exact.insert(piece);
            }
        }
        begin = piece_end + 1;
    }
}

bool WildcardMatcher::match(const std::string& name) const {
    if (!_exact.empty() && _exact.count(name) != 0) {
        return true;
    }
    if (_exact.empty() && _wcs.empty()) {
        return _on_both_empty;
    }
    for (const std::string& pattern : _wcs) {
        if (wildcard_match(pattern.c_str(), name.c_str(), _question_mark)) {
            return true;
        }
    }
    return false;
}

}  // namespace detail
}  // namespace zvar
