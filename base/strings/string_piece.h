// String pieces: non-owning views of text held by somebody else.
//
// Interfaces that read text take a piece by value or by constant reference; a piece never copies
// or frees the characters, so the viewed text (a std::string, a literal, a buffer) must outlive
// it. The text is not terminated and may hold zero characters anywhere. A piece is a plain value:
// distinct pieces may be used from distinct threads freely.
//
// base::StringPiece views 8-bit text, base::StringPiece16 views base::string16 text. Positions
// and lengths count characters, not bytes. Accessors do not check indexes: callers keep them
// within the piece.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <iosfwd>
#include <iterator>
#include <string>
#include <type_traits>

#include "base/strings/string16.h"

namespace base {

namespace internal {

inline int CompareCharacters(const char* p, const char* q, size_t n) { return memcmp(p, q, n); }
inline int CompareCharacters(const char16* p, const char16* q, size_t n) {
    return c16memcmp(p, q, n);
}

}  // namespace internal

template <typename STRING_TYPE>
class BasicStringPiece {
public:
    typedef size_t size_type;
    typedef typename STRING_TYPE::value_type value_type;
    typedef const value_type* pointer;
    typedef const value_type& reference;
    typedef const value_type& const_reference;
    typedef ptrdiff_t difference_type;
    typedef const value_type* const_iterator;
    typedef std::reverse_iterator<const_iterator> const_reverse_iterator;

    // Returned by every search for "not found".
    static constexpr size_type npos = static_cast<size_type>(-1);

    BasicStringPiece() : ptr_(nullptr), length_(0) {}
    // A zero-terminated text; a null pointer gives an empty piece.
    BasicStringPiece(const value_type* str)
        : ptr_(str), length_(str == nullptr ? 0 : STRING_TYPE::traits_type::length(str)) {}
    // Invalidated when the string changes.
    BasicStringPiece(const STRING_TYPE& str) : ptr_(str.data()), length_(str.size()) {}
    BasicStringPiece(const value_type* offset, size_type len) : ptr_(offset), length_(len) {}
    // Empty with a null pointer unless begin lies before end.
    BasicStringPiece(const typename STRING_TYPE::const_iterator& begin,
                     const typename STRING_TYPE::const_iterator& end)
        : ptr_(begin < end ? &*begin : nullptr),
          length_(begin < end ? static_cast<size_type>(end - begin) : 0) {}

    const value_type* data() const { return ptr_; }
    size_type size() const { return length_; }
    size_type length() const { return length_; }
    bool empty() const { return length_ == 0; }

    void clear() {
        ptr_ = nullptr;
        length_ = 0;
    }
    void set(const value_type* data, size_type len) {
        ptr_ = data;
        length_ = len;
    }
    void set(const value_type* str) {
        ptr_ = str;
        length_ = str == nullptr ? 0 : STRING_TYPE::traits_type::length(str);
    }

    value_type operator[](size_type i) const { return ptr_[i]; }
    // The first and last characters as char: a 16-bit unit gives its low 8 bits. The piece must
    // not be empty; the _or_0 forms give 0 for an empty piece.
    char front() const { return static_cast<char>(ptr_[0]); }
    char back() const { return static_cast<char>(ptr_[length_ - 1]); }
    char front_or_0() const { return length_ == 0 ? 0 : front(); }
    char back_or_0() const { return length_ == 0 ? 0 : back(); }

    void remove_prefix(size_type n) {
        ptr_ += n;
        length_ -= n;
    }
    void remove_suffix(size_type n) { length_ -= n; }
    // Drops leading and trailing ASCII whitespace (space, \t, \n, \v, \f, \r). A piece of
    // whitespace only ends up empty at the end of its text.
    void trim_spaces();

    // Negative, 0 or positive. Over the common length the sign is that of the first differing
    // character (for 8-bit text the raw memcmp value); otherwise the shorter piece comes first
    // (-1 or +1).
    int compare(const BasicStringPiece& x) const {
        int r = wordmemcmp(ptr_, x.ptr_, length_ < x.length_ ? length_ : x.length_);
        if (r == 0) {
            if (length_ < x.length_) {
                r = -1;
            } else if (length_ > x.length_) {
                r = +1;
            }
        }
        return r;
    }

    STRING_TYPE as_string() const { return empty() ? STRING_TYPE() : STRING_TYPE(ptr_, length_); }
    // Replaces the target's contents; an empty piece clears it.
    void CopyToString(STRING_TYPE* target) const;
    // Appends to the target; an empty piece leaves it untouched.
    void AppendToString(STRING_TYPE* target) const;

    const_iterator begin() const { return ptr_; }
    const_iterator end() const { return ptr_ + length_; }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(ptr_ + length_); }
    const_reverse_iterator rend() const { return const_reverse_iterator(ptr_); }

    size_type max_size() const { return length_; }
    size_type capacity() const { return length_; }

    static int wordmemcmp(const value_type* p, const value_type* p2, size_type n) {
        return n == 0 ? 0 : internal::CompareCharacters(p, p2, n);
    }

    bool starts_with(const BasicStringPiece& x) const {
        return length_ >= x.length_ && wordmemcmp(ptr_, x.ptr_, x.length_) == 0;
    }
    bool ends_with(const BasicStringPiece& x) const {
        return length_ >= x.length_ &&
               wordmemcmp(ptr_ + (length_ - x.length_), x.ptr_, x.length_) == 0;
    }

    // Copies min(n, size() - pos) characters from pos into buf (no terminator) and returns that
    // count. pos must not exceed size().
    size_type copy(value_type* buf, size_type n, size_type pos = 0) const;

    // Searches count positions from the start of the piece and return npos when nothing is
    // found. An empty s is found at pos itself (find) or at min(pos, size()) (rfind).
    size_type find(const BasicStringPiece& s, size_type pos = 0) const;
    size_type find(value_type c, size_type pos = 0) const;
    size_type rfind(const BasicStringPiece& s, size_type pos = npos) const;
    size_type rfind(value_type c, size_type pos = npos) const;

    // Set searches: npos for an empty piece; an empty set matches nothing in the _of forms and
    // everything's complement (pos itself, or min(pos, size() - 1)) in the _not_of forms.
    size_type find_first_of(const BasicStringPiece& s, size_type pos = 0) const;
    size_type find_first_of(value_type c, size_type pos = 0) const { return find(c, pos); }
    size_type find_first_not_of(const BasicStringPiece& s, size_type pos = 0) const;
    size_type find_first_not_of(value_type c, size_type pos = 0) const;
    size_type find_last_of(const BasicStringPiece& s, size_type pos = npos) const;
    size_type find_last_of(value_type c, size_type pos = npos) const { return rfind(c, pos); }
    size_type find_last_not_of(const BasicStringPiece& s, size_type pos = npos) const;
    size_type find_last_not_of(value_type c, size_type pos = npos) const;

    // A piece of the same text: pos is clamped to size(), then n to size() - pos.
    BasicStringPiece substr(size_type pos, size_type n = npos) const {
        if (pos > length_) {
            pos = length_;
        }
        if (n > length_ - pos) {
            n = length_ - pos;
        }
        return BasicStringPiece(ptr_ + pos, n);
    }

    // Equal lengths and equal characters; two empty pieces are equal whatever their pointers.
    // Hidden friends, so that either side may be a string or a literal converted implicitly.
    friend bool operator==(const BasicStringPiece& x, const BasicStringPiece& y) {
        return x.length_ == y.length_ && wordmemcmp(x.ptr_, y.ptr_, x.length_) == 0;
    }
    friend bool operator!=(const BasicStringPiece& x, const BasicStringPiece& y) {
        return !(x == y);
    }
    friend bool operator<(const BasicStringPiece& x, const BasicStringPiece& y) {
        return x.compare(y) < 0;
    }
    friend bool operator>(const BasicStringPiece& x, const BasicStringPiece& y) { return y < x; }
    friend bool operator<=(const BasicStringPiece& x, const BasicStringPiece& y) {
        return !(y < x);
    }
    friend bool operator>=(const BasicStringPiece& x, const BasicStringPiece& y) {
        return !(x < y);
    }

protected:
    const value_type* ptr_;
    size_type length_;
};

typedef BasicStringPiece<std::string> StringPiece;
typedef BasicStringPiece<string16> StringPiece16;

extern template class BasicStringPiece<std::string>;
extern template class BasicStringPiece<string16>;

// Writes the bytes with the stream's unformatted write: width and fill are ignored.
std::ostream& operator<<(std::ostream& out, const StringPiece& piece);

// The hash of a piece: h = h * 131 + c over its characters in order, each character taken as a
// signed value, from h = 0, in unsigned 64-bit arithmetic.
template <typename STRING_TYPE>
inline uint64_t HashStringPiece(const BasicStringPiece<STRING_TYPE>& piece) {
    typedef typename std::make_signed<typename STRING_TYPE::value_type>::type signed_type;
    uint64_t h = 0;
    for (size_t i = 0; i < piece.size(); ++i) {
        h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed_type>(piece[i])));
    }
    return h;
}

}  // namespace base

namespace std {

template <>
struct hash<base::StringPiece> {
    size_t operator()(const base::StringPiece& piece) const { return base::HashStringPiece(piece); }
};
template <>
struct hash<base::StringPiece16> {
    size_t operator()(const base::StringPiece16& piece) const {
        return base::HashStringPiece(piece);
    }
};

}  // namespace std
