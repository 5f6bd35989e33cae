#include "base/strings/pattern.h"

#include <stdint.h>

#include "base/strings/utf8_decoder.h"

namespace {

// A code point that matches nothing, not even itself.
const uint32_t kNoCharacter = 0xFFFFFFFFu;

// Takes one character of UTF-8 text from *p (which stays below end).
uint32_t NextCharacter(const char** p, const char* end) {
    const uint8_t lead = static_cast<uint8_t>(**p);
    if (lead < 0x80) {
        ++*p;
        return lead;
    }
    const uint8_t* start = reinterpret_cast<const uint8_t*>(*p);
    size_t index = 1;
    const uint32_t c = base_icu::utf8_nextCharSafeBody(start, &index, end - *p, lead, -1);
    *p += index;
    return c;
}

// Takes one character of UTF-16 text: a lead and a trail surrogate are one code point, an
// unpaired surrogate stands for itself.
uint32_t NextCharacter(const base::char16** p, const base::char16* end) {
    const uint32_t unit = **p;
    ++*p;
    if (unit >= 0xD800 && unit <= 0xDBFF && *p < end && **p >= 0xDC00 && **p <= 0xDFFF) {
        const uint32_t trail = **p;
        ++*p;
        return 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    return unit;
}

template <typename CHAR>
bool IsWildcard(CHAR c) {
    return c == '*' || c == '?';
}

template <typename CHAR>
const CHAR* SkipWildcards(const CHAR* p, const CHAR* end) {
    while (p != end && IsWildcard(*p)) {
        ++p;
    }
    return p;
}

template <typename CHAR>
bool MatchPatternT(const CHAR* eval, const CHAR* eval_end, const CHAR* pattern,
                   const CHAR* pattern_end, int depth) {
    if (depth > 16) {
        return false;
    }
    while (eval != eval_end && pattern != pattern_end && !IsWildcard(*pattern)) {
        const CHAR* before = pattern;
        const bool escaped = *pattern == '\\';
        if (escaped) {
            ++pattern;
            if (pattern == pattern_end) {
                pattern = before;
                break;
            }
        }
        const CHAR* eval_next = eval;
        const uint32_t e = NextCharacter(&eval_next, eval_end);
        const CHAR* pattern_next = pattern;
        const uint32_t p = NextCharacter(&pattern_next, pattern_end);
        if (e != p || e == kNoCharacter) {
            if (escaped) {
                pattern = before;
            }
            break;
        }
        eval = eval_next;
        pattern = pattern_next;
    }
    if (eval == eval_end) {
        return SkipWildcards(pattern, pattern_end) == pattern_end;
    }
    if (pattern == pattern_end) {
        return false;
    }
    if (*pattern == '?') {
        if (MatchPatternT(eval, eval_end, pattern + 1, pattern_end, depth + 1)) {
            return true;
        }
        const CHAR* after_one = eval;
        NextCharacter(&after_one, eval_end);
        return MatchPatternT(after_one, eval_end, pattern + 1, pattern_end, depth + 1);
    }
    if (*pattern == '*') {
        const CHAR* rest = SkipWildcards(pattern, pattern_end);
        for (const CHAR* start = eval; start != eval_end; ++start) {
            if (MatchPatternT(start, eval_end, rest, pattern_end, depth + 1)) {
                return true;
            }
        }
        return rest == pattern_end;
    }
    return false;
}

}  // namespace

bool MatchPattern(const base::StringPiece& eval, const base::StringPiece& pattern) {
    return MatchPatternT(eval.data(), eval.data() + eval.size(), pattern.data(),
                         pattern.data() + pattern.size(), 0);
}

bool MatchPattern(const base::string16& eval, const base::string16& pattern) {
    return MatchPatternT(eval.data(), eval.data() + eval.size(), pattern.data(),
                         pattern.data() + pattern.size(), 0);
}
