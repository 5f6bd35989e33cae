// 16-bit strings: text held as UTF-16 code units.
//
// base::string16 is the standard string template over base::char16 with its own character
// traits, so it works the same whatever width the platform gives wchar_t. Counts passed to the
// c16 functions are in 16-bit units, not bytes.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <iosfwd>
#include <string>

namespace base {

// One UTF-16 code unit.
typedef uint16_t char16;

// Compares n units as unsigned values; -1 or 1 at the first difference (by the unit of s1
// being smaller or larger), 0 when all n are equal or n is 0.
int c16memcmp(const char16* s1, const char16* s2, size_t n);
// Number of units before the first zero unit.
size_t c16len(const char16* s);
// The first of the n units equal to c, or null.
const char16* c16memchr(const char16* s, char16 c, size_t n);
// Moves n units; the ranges may overlap. Returns s1.
char16* c16memmove(char16* s1, const char16* s2, size_t n);
// Copies n units; the ranges must not overlap. Returns s1.
char16* c16memcpy(char16* s1, const char16* s2, size_t n);
// Stores c into n units. Returns s.
char16* c16memset(char16* s, char16 c, size_t n);

struct string16_char_traits {
    typedef char16 char_type;
    typedef int int_type;
    typedef std::streamoff off_type;
    typedef mbstate_t state_type;
    typedef std::fpos<state_type> pos_type;

    static void assign(char_type& c1, const char_type& c2) { c1 = c2; }
    static bool eq(const char_type& c1, const char_type& c2) { return c1 == c2; }
    static bool lt(const char_type& c1, const char_type& c2) { return c1 < c2; }

    static int compare(const char_type* s1, const char_type* s2, size_t n) {
        return c16memcmp(s1, s2, n);
    }
    static size_t length(const char_type* s) { return c16len(s); }
    static const char_type* find(const char_type* s, size_t n, const char_type& a) {
        return c16memchr(s, a, n);
    }
    static char_type* move(char_type* s1, const char_type* s2, size_t n) {
        return c16memmove(s1, s2, n);
    }
    static char_type* copy(char_type* s1, const char_type* s2, size_t n) {
        return c16memcpy(s1, s2, n);
    }
    static char_type* assign(char_type* s, size_t n, char_type a) { return c16memset(s, a, n); }

    static int_type not_eof(const int_type& c) { return eq_int_type(c, eof()) ? 0 : c; }
    static char_type to_char_type(const int_type& c) { return static_cast<char_type>(c); }
    static int_type to_int_type(const char_type& c) { return static_cast<int_type>(c); }
    static bool eq_int_type(const int_type& c1, const int_type& c2) { return c1 == c2; }
    static int_type eof() { return static_cast<int_type>(EOF_VALUE); }

private:
    static const int EOF_VALUE = -1;
};

typedef std::basic_string<char16, string16_char_traits> string16;

// Writes the text as UTF-8 (invalid units become U+FFFD) as formatted output: the stream's
// width and fill apply.
std::ostream& operator<<(std::ostream& out, const string16& str);

// Lets test frameworks print 16-bit strings readably.
void PrintTo(const string16& str, std::ostream* out);

}  // namespace base

// The string template is instantiated once, in string16.cpp.
extern template class std::basic_string<base::char16, base::string16_char_traits>;
