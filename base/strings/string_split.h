// Cutting a text into parts: at a delimiter character, at a delimiter string, at runs of
// whitespace, and into key-value pairs. Each function clears its output before filling it.

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/strings/string16.h"

namespace base {

// The parts between occurrences of c, each trimmed of whitespace at both ends (the six ASCII
// whitespace characters for 8-bit text, the 25 Unicode ones for 16-bit text). An empty text, or
// one of whitespace only, gives no parts; otherwise there is one part more than delimiters, empty
// parts included.
void SplitString(const std::string& str, char c, std::vector<std::string>* r);
void SplitString(const string16& str, char16 c, std::vector<string16>* r);

// As SplitString, without trimming.
void SplitStringDontTrim(const std::string& str, char c, std::vector<std::string>* r);
void SplitStringDontTrim(const string16& str, char16 c, std::vector<string16>* r);

// The parts between occurrences of the delimiter string s, each trimmed. An empty text gives one
// empty part. An empty s gives the whole trimmed text as the only part.
void SplitStringUsingSubstr(const std::string& str, const std::string& s,
                            std::vector<std::string>* r);
void SplitStringUsingSubstr(const string16& str, const string16& s, std::vector<string16>* r);

// The runs of characters other than U+0009 to U+000D and U+0020; never an empty part.
void SplitStringAlongWhitespace(const std::string& str, std::vector<std::string>* result);
void SplitStringAlongWhitespace(const string16& str, std::vector<string16>* result);

// Splits line at key_value_pair_delimiter (trimming each part, skipping empty ones), then each
// part at its first key_value_delimiter: the key is what comes before it, the value what follows
// the run of delimiters (later delimiters stay in the value). Returns true only when every
// non-empty part had a key delimiter followed by a value; a part without a delimiter adds a pair
// of two empty strings, one without a value adds (key, "").
bool SplitStringIntoKeyValuePairs(const std::string& line, char key_value_delimiter,
                                  char key_value_pair_delimiter,
                                  std::vector<std::pair<std::string, std::string> >* key_value_pairs);

}  // namespace base
