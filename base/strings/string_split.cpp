#include "base/strings/string_split.h"

#include "base/strings/string_util.h"

namespace base {
namespace {

template <typename STR>
void SplitStringT(const STR& str, typename STR::value_type c, bool trim_whitespace,
                  std::vector<STR>* r) {
    r->clear();
    const size_t size = str.size();
    size_t last = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || str[i] == c) {
            STR part(str, last, i - last);
            if (trim_whitespace) {
                TrimWhitespace(part, TRIM_ALL, &part);
            }
            if (i != size || !r->empty() || !part.empty()) {
                r->push_back(part);
            }
            last = i + 1;
        }
    }
}

template <typename STR>
void SplitStringUsingSubstrT(const STR& str, const STR& s, std::vector<STR>* r) {
    r->clear();
    typename STR::size_type begin = 0;
    while (true) {
        const typename STR::size_type end = s.empty() ? STR::npos : str.find(s, begin);
        STR part = end == STR::npos ? str.substr(begin) : str.substr(begin, end - begin);
        TrimWhitespace(part, TRIM_ALL, &part);
        r->push_back(part);
        if (end == STR::npos) {
            return;
        }
        begin = end + s.size();
    }
}

template <typename CHAR>
inline bool IsSplitWhitespace(CHAR c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename STR>
void SplitStringAlongWhitespaceT(const STR& str, std::vector<STR>* result) {
    result->clear();
    const size_t length = str.length();
    if (length == 0) {
        return;
    }
    bool last_was_whitespace = false;
    size_t last_non_whitespace_start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (IsSplitWhitespace(str[i])) {
            if (!last_was_whitespace) {
                if (i > 0) {
                    result->push_back(
                        str.substr(last_non_whitespace_start, i - last_non_whitespace_start));
                }
                last_was_whitespace = true;
            }
        } else if (last_was_whitespace) {
            last_non_whitespace_start = i;
            last_was_whitespace = false;
        }
    }
    if (!last_was_whitespace) {
        result->push_back(str.substr(last_non_whitespace_start, length - last_non_whitespace_start));
    }
}

bool SplitStringIntoKeyValue(const std::string& line, char key_value_delimiter, std::string* key,
                             std::string* value) {
    key->clear();
    value->clear();
    const size_t end_key_pos = line.find(key_value_delimiter);
    if (end_key_pos == std::string::npos) {
        return false;
    }
    key->assign(line, 0, end_key_pos);
    const size_t begin_value_pos = line.find_first_not_of(key_value_delimiter, end_key_pos);
    if (begin_value_pos == std::string::npos) {
        return false;
    }
    value->assign(line, begin_value_pos, std::string::npos);
    return true;
}

}  // namespace

void SplitString(const std::string& str, char c, std::vector<std::string>* r) {
    SplitStringT(str, c, true, r);
}

void SplitString(const string16& str, char16 c, std::vector<string16>* r) {
    SplitStringT(str, c, true, r);
}

void SplitStringDontTrim(const std::string& str, char c, std::vector<std::string>* r) {
    SplitStringT(str, c, false, r);
}

void SplitStringDontTrim(const string16& str, char16 c, std::vector<string16>* r) {
    SplitStringT(str, c, false, r);
}

void SplitStringUsingSubstr(const std::string& str, const std::string& s,
                            std::vector<std::string>* r) {
    SplitStringUsingSubstrT(str, s, r);
}

void SplitStringUsingSubstr(const string16& str, const string16& s, std::vector<string16>* r) {
    SplitStringUsingSubstrT(str, s, r);
}

void SplitStringAlongWhitespace(const std::string& str, std::vector<std::string>* result) {
    SplitStringAlongWhitespaceT(str, result);
}

void SplitStringAlongWhitespace(const string16& str, std::vector<string16>* result) {
    SplitStringAlongWhitespaceT(str, result);
}

bool SplitStringIntoKeyValuePairs(const std::string& line, char key_value_delimiter,
                                  char key_value_pair_delimiter,
                                  std::vector<std::pair<std::string, std::string> >* key_value_pairs) {
    key_value_pairs->clear();
    std::vector<std::string> pairs;
    SplitString(line, key_value_pair_delimiter, &pairs);
    bool success = true;
    for (const std::string& pair : pairs) {
        if (pair.empty()) {
            continue;
        }
        std::string key;
        std::string value;
        if (!SplitStringIntoKeyValue(pair, key_value_delimiter, &key, &value)) {
            success = false;
        }
        key_value_pairs->push_back(std::make_pair(key, value));
    }
    return success;
}

}  // namespace base
