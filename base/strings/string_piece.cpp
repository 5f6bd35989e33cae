#include "base/strings/string_piece.h"

#include <string.h>

#include <algorithm>
#include <ostream>

namespace base {
namespace {

// ASCII whitespace as isspace() sees it in the "C" locale; a 16-bit unit above 0xFF never is.
template <typename CHAR>
inline bool IsAsciiSpace(CHAR c) {
    typedef typename std::make_unsigned<CHAR>::type unsigned_type;
    const unsigned_type u = static_cast<unsigned_type>(c);
    return u == ' ' || (u >= '\t' && u <= '\r');
}

inline const char* FindCharacter(const char* s, char c, size_t n) {
    return static_cast<const char*>(memchr(s, c, n));
}
inline const char16* FindCharacter(const char16* s, char16 c, size_t n) {
    return c16memchr(s, c, n);
}

inline const char* FindText(const char* haystack, size_t haystack_size, const char* needle,
                            size_t needle_size) {
    return static_cast<const char*>(memmem(haystack, haystack_size, needle, needle_size));
}
// Scans for the first unit and compares the rest at each hit.
inline const char16* FindText(const char16* haystack, size_t haystack_size, const char16* needle,
                              size_t needle_size) {
    const char16* const last_start = haystack + (haystack_size - needle_size);
    const char16* p = haystack;
    while (p <= last_start) {
        p = c16memchr(p, needle[0], last_start - p + 1);
        if (p == nullptr) {
            return nullptr;
        }
        if (c16memcmp(p + 1, needle + 1, needle_size - 1) == 0) {
            return p;
        }
        ++p;
    }
    return nullptr;
}

// Membership in a character set. 8-bit sets become a 256-entry table built once per search;
// 16-bit sets are tested unit by unit.
class CharacterSet {
public:
    explicit CharacterSet(const StringPiece& set) {
        memset(_members, 0, sizeof(_members));
        for (size_t i = 0; i < set.size(); ++i) {
            _members[static_cast<unsigned char>(set[i])] = true;
        }
    }
    bool contains(char c) const { return _members[static_cast<unsigned char>(c)]; }

private:
    bool _members[256];
};

class CharacterSet16 {
public:
    explicit CharacterSet16(const StringPiece16& set) : _set(set) {}
    bool contains(char16 c) const { return c16memchr(_set.data(), c, _set.size()) != nullptr; }

private:
    StringPiece16 _set;
};

template <typename STRING_TYPE>
struct SetOf;
template <>
struct SetOf<std::string> {
    typedef CharacterSet type;
};
template <>
struct SetOf<string16> {
    typedef CharacterSet16 type;
};

}  // namespace

template <typename STRING_TYPE>
void BasicStringPiece<STRING_TYPE>::trim_spaces() {
    size_type leading = 0;
    while (leading < length_ && IsAsciiSpace(ptr_[leading])) {
        ++leading;
    }
    ptr_ += leading;
    length_ -= leading;
    while (length_ > 0 && IsAsciiSpace(ptr_[length_ - 1])) {
        --length_;
    }
}

template <typename STRING_TYPE>
void BasicStringPiece<STRING_TYPE>::CopyToString(STRING_TYPE* target) const {
    if (empty()) {
        target->clear();
    } else {
        target->assign(ptr_, length_);
    }
}

template <typename STRING_TYPE>
void BasicStringPiece<STRING_TYPE>::AppendToString(STRING_TYPE* target) const {
    if (!empty()) {
        target->append(ptr_, length_);
    }
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type BasicStringPiece<STRING_TYPE>::copy(
    value_type* buf, size_type n, size_type pos) const {
    const size_type count = std::min(length_ - pos, n);
    if (count != 0) {
        memcpy(buf, ptr_ + pos, count * sizeof(value_type));
    }
    return count;
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type BasicStringPiece<STRING_TYPE>::find(
    const BasicStringPiece& s, size_type pos) const {
    if (pos > length_) {
        return npos;
    }
    if (s.length_ == 0) {
        return pos;
    }
    if (s.length_ > length_ - pos) {
        return npos;
    }
    const value_type* hit = FindText(ptr_ + pos, length_ - pos, s.ptr_, s.length_);
    return hit == nullptr ? npos : static_cast<size_type>(hit - ptr_);
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type BasicStringPiece<STRING_TYPE>::find(
    value_type c, size_type pos) const {
    if (pos >= length_) {
        return npos;
    }
    const value_type* hit = FindCharacter(ptr_ + pos, c, length_ - pos);
    return hit == nullptr ? npos : static_cast<size_type>(hit - ptr_);
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type BasicStringPiece<STRING_TYPE>::rfind(
    const BasicStringPiece& s, size_type pos) const {
    if (length_ < s.length_) {
        return npos;
    }
    if (s.length_ == 0) {
        return std::min(length_, pos);
    }
    for (size_type i = std::min(pos, length_ - s.length_);; --i) {
        if (ptr_[i] == s.ptr_[0] && wordmemcmp(ptr_ + i, s.ptr_, s.length_) == 0) {
            return i;
        }
        if (i == 0) {
            return npos;
        }
    }
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type BasicStringPiece<STRING_TYPE>::rfind(
    value_type c, size_type pos) const {
    if (length_ == 0) {
        return npos;
    }
    for (size_type i = std::min(pos, length_ - 1);; --i) {
        if (ptr_[i] == c) {
            return i;
        }
        if (i == 0) {
            return npos;
        }
    }
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type BasicStringPiece<STRING_TYPE>::find_first_of(
    const BasicStringPiece& s, size_type pos) const {
    if (length_ == 0 || s.length_ == 0) {
        return npos;
    }
    if (s.length_ == 1) {
        return find(s.ptr_[0], pos);
    }
    const typename SetOf<STRING_TYPE>::type set(s);
    for (size_type i = pos; i < length_; ++i) {
        if (set.contains(ptr_[i])) {
            return i;
        }
    }
    return npos;
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type
BasicStringPiece<STRING_TYPE>::find_first_not_of(const BasicStringPiece& s, size_type pos) const {
    if (length_ == 0 || pos >= length_) {
        return npos;
    }
    if (s.length_ == 0) {
        return pos;
    }
    if (s.length_ == 1) {
        return find_first_not_of(s.ptr_[0], pos);
    }
    const typename SetOf<STRING_TYPE>::type set(s);
    for (size_type i = pos; i < length_; ++i) {
        if (!set.contains(ptr_[i])) {
            return i;
        }
    }
    return npos;
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type
BasicStringPiece<STRING_TYPE>::find_first_not_of(value_type c, size_type pos) const {
    if (length_ == 0) {
        return npos;
    }
    for (size_type i = pos; i < length_; ++i) {
        if (ptr_[i] != c) {
            return i;
        }
    }
    return npos;
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type BasicStringPiece<STRING_TYPE>::find_last_of(
    const BasicStringPiece& s, size_type pos) const {
    if (length_ == 0 || s.length_ == 0) {
        return npos;
    }
    if (s.length_ == 1) {
        return rfind(s.ptr_[0], pos);
    }
    const typename SetOf<STRING_TYPE>::type set(s);
    for (size_type i = std::min(pos, length_ - 1);; --i) {
        if (set.contains(ptr_[i])) {
            return i;
        }
        if (i == 0) {
            return npos;
        }
    }
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type
BasicStringPiece<STRING_TYPE>::find_last_not_of(const BasicStringPiece& s, size_type pos) const {
    if (length_ == 0) {
        return npos;
    }
    size_type i = std::min(pos, length_ - 1);
    if (s.length_ == 0) {
        return i;
    }
    if (s.length_ == 1) {
        return find_last_not_of(s.ptr_[0], pos);
    }
    const typename SetOf<STRING_TYPE>::type set(s);
    for (;; --i) {
        if (!set.contains(ptr_[i])) {
            return i;
        }
        if (i == 0) {
            return npos;
        }
    }
}

template <typename STRING_TYPE>
typename BasicStringPiece<STRING_TYPE>::size_type
BasicStringPiece<STRING_TYPE>::find_last_not_of(value_type c, size_type pos) const {
    if (length_ == 0) {
        return npos;
    }
    for (size_type i = std::min(pos, length_ - 1);; --i) {
        if (ptr_[i] != c) {
            return i;
        }
        if (i == 0) {
            return npos;
        }
    }
}

template class BasicStringPiece<std::string>;
template class BasicStringPiece<string16>;

std::ostream& operator<<(std::ostream& out, const StringPiece& piece) {
    return out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
}

}  // namespace base
