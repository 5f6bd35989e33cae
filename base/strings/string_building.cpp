#include "base/strings/string_building.h"

#include <algorithm>

#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

template <typename StringType>
bool ReplaceCharsT(const StringType& input,
                   const BasicStringPiece<StringType>& replace_chars,
                   const StringType& replace_with, StringType* output) {
    bool removed = false;
    const size_t replace_length = replace_with.length();
    *output = input;
    size_t found = output->find_first_of(replace_chars.data(), 0, replace_chars.length());
    while (found != StringType::npos) {
        removed = true;
        output->replace(found, 1, replace_with);
        found = output->find_first_of(replace_chars.data(), found + replace_length,
                                      replace_chars.length());
    }
    return removed;
}

}  // namespace

bool ReplaceChars(const std::string& input, const StringPiece& replace_chars,
                  const std::string& replace_with, std::string* output) {
    return ReplaceCharsT(input, replace_chars, replace_with, output);
}

bool ReplaceChars(const string16& input, const StringPiece16& replace_chars,
                  const string16& replace_with, string16* output) {
    return ReplaceCharsT(input, replace_chars, replace_with, output);
}

bool RemoveChars(const std::string& input, const StringPiece& remove_chars, std::string* output) {
    return ReplaceChars(input, remove_chars, std::string(), output);
}

bool RemoveChars(const string16& input, const StringPiece16& remove_chars, string16* output) {
    return ReplaceChars(input, remove_chars, string16(), output);
}

}  // namespace base

namespace {

template <typename StringType>
void ReplaceSubstringsT(StringType* str, size_t start_offset, const StringType& find_this,
                        const StringType& replace_with, bool replace_all) {
    if (start_offset == StringType::npos || start_offset >= str->length() || find_this.empty()) {
        return;
    }
    for (size_t offset = str->find(find_this, start_offset); offset != StringType::npos;
         offset = str->find(find_this, offset + replace_with.length())) {
        str->replace(offset, find_this.length(), replace_with);
        if (!replace_all) {
            break;
        }
    }
}

template <typename StringType, typename SeparatorType>
StringType JoinStringT(const std::vector<StringType>& parts, const SeparatorType& separator) {
    StringType result;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            result += separator;
        }
        result += parts[i];
    }
    return result;
}

template <typename StringType, typename TokenType>
size_t TokenizeT(const StringType& str, const StringType& delimiters,
                 std::vector<TokenType>* tokens) {
    tokens->clear();
    size_t start = str.find_first_not_of(delimiters);
    while (start != StringType::npos) {
        const size_t end = str.find_first_of(delimiters, start + 1);
        if (end == StringType::npos) {
            tokens->push_back(TokenType(str.substr(start)));
            break;
        }
        tokens->push_back(TokenType(str.substr(start, end - start)));
        start = str.find_first_not_of(delimiters, end + 1);
    }
    return tokens->size();
}

struct ReplacementOffset {
    size_t parameter;
    size_t offset;
};

template <typename FormatType, typename StringType>
StringType ReplaceStringPlaceholdersT(const FormatType& format_string,
                                      const std::vector<StringType>& subst,
                                      std::vector<size_t>* offsets) {
    size_t reserve = format_string.size();
    for (const StringType& s : subst) {
        reserve += s.size();
    }
    StringType formatted;
    formatted.reserve(reserve);
    std::vector<ReplacementOffset> placed;
    const size_t length = format_string.size();
    for (size_t i = 0; i < length; ++i) {
        if (format_string[i] != '$') {
            formatted.push_back(format_string[i]);
            continue;
        }
        if (i + 1 >= length) {
            break;  // a trailing "$" is dropped
        }
        ++i;
        if (format_string[i] == '$') {
            while (i < length && format_string[i] == '$') {
                formatted.push_back('$');
                ++i;
            }
            --i;
            continue;
        }
        size_t n = 0;
        while (i < length && format_string[i] >= '0' && format_string[i] <= '9') {
            n = n * 10 + (format_string[i] - '0');
            ++i;
        }
        --i;  // the loop's step lands on the first character after the digits
        const size_t index = n - 1;
        if (offsets != nullptr) {
            const ReplacementOffset entry = {index, formatted.size()};
            placed.insert(std::lower_bound(placed.begin(), placed.end(), entry,
                                           [](const ReplacementOffset& a,
                                              const ReplacementOffset& b) {
                                               return a.parameter < b.parameter;
                                           }),
                          entry);
        }
        if (index < subst.size()) {
            formatted.append(subst[index]);
        }
    }
    if (offsets != nullptr) {
        for (const ReplacementOffset& entry : placed) {
            offsets->push_back(entry.offset);
        }
    }
    return formatted;
}

}  // namespace

void ReplaceFirstSubstringAfterOffset(std::string* str, size_t start_offset,
                                      const std::string& find_this,
                                      const std::string& replace_with) {
    ReplaceSubstringsT(str, start_offset, find_this, replace_with, false);
}

void ReplaceFirstSubstringAfterOffset(base::string16* str, size_t start_offset,
                                      const base::string16& find_this,
                                      const base::string16& replace_with) {
    ReplaceSubstringsT(str, start_offset, find_this, replace_with, false);
}

void ReplaceSubstringsAfterOffset(std::string* str, size_t start_offset,
                                  const std::string& find_this, const std::string& replace_with) {
    ReplaceSubstringsT(str, start_offset, find_this, replace_with, true);
}

void ReplaceSubstringsAfterOffset(base::string16* str, size_t start_offset,
                                  const base::string16& find_this,
                                  const base::string16& replace_with) {
    ReplaceSubstringsT(str, start_offset, find_this, replace_with, true);
}

std::string JoinString(const std::vector<std::string>& parts, char sep) {
    return JoinStringT(parts, sep);
}

std::string JoinString(const std::vector<std::string>& parts, const std::string& separator) {
    return JoinStringT(parts, separator);
}

base::string16 JoinString(const std::vector<base::string16>& parts, base::char16 sep) {
    return JoinStringT(parts, sep);
}

base::string16 JoinString(const std::vector<base::string16>& parts,
                          const base::string16& separator) {
    return JoinStringT(parts, separator);
}

size_t Tokenize(const std::string& str, const std::string& delimiters,
                std::vector<std::string>* tokens) {
    return TokenizeT(str, delimiters, tokens);
}

size_t Tokenize(const base::string16& str, const base::string16& delimiters,
                std::vector<base::string16>* tokens) {
    return TokenizeT(str, delimiters, tokens);
}

size_t Tokenize(const base::StringPiece& str, const base::StringPiece& delimiters,
                std::vector<base::StringPiece>* tokens) {
    return TokenizeT(str, delimiters, tokens);
}

std::string ReplaceStringPlaceholders(const base::StringPiece& format_string,
                                      const std::vector<std::string>& subst,
                                      std::vector<size_t>* offsets) {
    return ReplaceStringPlaceholdersT(format_string, subst, offsets);
}

base::string16 ReplaceStringPlaceholders(const base::string16& format_string,
                                         const std::vector<base::string16>& subst,
                                         std::vector<size_t>* offsets) {
    return ReplaceStringPlaceholdersT(format_string, subst, offsets);
}

base::string16 ReplaceStringPlaceholders(const base::string16& format_string,
                                         const base::string16& a, size_t* offset) {
    std::vector<size_t> offsets;
    const std::vector<base::string16> subst(1, a);
    base::string16 result = ReplaceStringPlaceholdersT(format_string, subst, &offsets);
    if (offset != nullptr && !offsets.empty()) {
        *offset = offsets[0];
    }
    return result;
}

base::string16 FormatBytesUnlocalized(int64_t bytes) {
    static const char* const kUnits[] = {" B", " kB", " MB", " GB", " TB", " PB"};
    const size_t last_unit = sizeof(kUnits) / sizeof(kUnits[0]) - 1;
    double amount = static_cast<double>(bytes);
    size_t unit = 0;
    while (amount >= 1024 && unit < last_unit) {
        amount /= 1024;
        ++unit;
    }
    char text[64];
    if (bytes != 0 && unit != 0 && amount < 100) {
        base::snprintf(text, sizeof(text), "%.1lf%s", amount, kUnits[unit]);
    } else {
        base::snprintf(text, sizeof(text), "%.0lf%s", amount, kUnits[unit]);
    }
    return base::ASCIIToUTF16(text);
}
