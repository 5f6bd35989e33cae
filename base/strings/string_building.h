// Text-building helpers: replacing characters and substrings, joining a list with a separator,
// splitting a text into tokens, filling numbered placeholders ("$1") and formatting a byte count
// for people. Every function exists for 8-bit and 16-bit text unless noted; all are stateless.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

// *output = input with every character of replace_chars replaced by replace_with (inserted text
// is never searched again); true when anything was replaced.
bool ReplaceChars(const std::string& input, const StringPiece& replace_chars,
                  const std::string& replace_with, std::string* output);
bool ReplaceChars(const string16& input, const StringPiece16& replace_chars,
                  const string16& replace_with, string16* output);
// ReplaceChars with an empty replacement.
bool RemoveChars(const std::string& input, const StringPiece& remove_chars, std::string* output);
bool RemoveChars(const string16& input, const StringPiece16& remove_chars, string16* output);

}  // namespace base

// Replace, in place, the first (or every) occurrence of find_this at or after start_offset;
// nothing happens when start_offset is npos or past the end, or find_this is empty.
void ReplaceFirstSubstringAfterOffset(std::string* str, size_t start_offset,
                                      const std::string& find_this,
                                      const std::string& replace_with);
void ReplaceFirstSubstringAfterOffset(base::string16* str, size_t start_offset,
                                      const base::string16& find_this,
                                      const base::string16& replace_with);
void ReplaceSubstringsAfterOffset(std::string* str, size_t start_offset,
                                  const std::string& find_this, const std::string& replace_with);
void ReplaceSubstringsAfterOffset(base::string16* str, size_t start_offset,
                                  const base::string16& find_this,
                                  const base::string16& replace_with);

// The parts with the separator between neighbours.
std::string JoinString(const std::vector<std::string>& parts, char sep);
std::string JoinString(const std::vector<std::string>& parts, const std::string& separator);
base::string16 JoinString(const std::vector<base::string16>& parts, base::char16 sep);
base::string16 JoinString(const std::vector<base::string16>& parts,
                          const base::string16& separator);

// Clears *tokens and fills it with the runs of str between delimiters (runs of delimiters give no
// empty token); returns their number. The piece form points into str.
size_t Tokenize(const std::string& str, const std::string& delimiters,
                std::vector<std::string>* tokens);
size_t Tokenize(const base::string16& str, const base::string16& delimiters,
                std::vector<base::string16>* tokens);
size_t Tokenize(const base::StringPiece& str, const base::StringPiece& delimiters,
                std::vector<base::StringPiece>* tokens);

// The format with "$n" (n from 1) replaced by subst[n - 1] ("$$" gives "$", an index without a
// substitution gives nothing, a trailing "$" is dropped). When offsets is not null it receives
// the output position of every placeholder, ordered by index (for one index the later first).
std::string ReplaceStringPlaceholders(const base::StringPiece& format_string,
                                      const std::vector<std::string>& subst,
                                      std::vector<size_t>* offsets);
base::string16 ReplaceStringPlaceholders(const base::string16& format_string,
                                         const std::vector<base::string16>& subst,
                                         std::vector<size_t>* offsets);
// With the one substitution a; *offset (when given) receives the first of the offsets and is left
// alone when the format has no placeholder.
base::string16 ReplaceStringPlaceholders(const base::string16& format_string,
                                         const base::string16& a, size_t* offset);

// "1.5 kB": the count in the largest unit of B, kB, MB, GB, TB, PB that keeps it at least 1, with
// one decimal below 100 of a unit above bytes.
base::string16 FormatBytesUnlocalized(int64_t bytes);
