// zulib's string helpers: bounded copy and append, ASCII lowercase, case-blind comparison and
// word extraction. All are reentrant; none allocates.

#pragma once

#include <stddef.h>

// The 256-byte ASCII lowercase table: 'A'..'Z' map to 'a'..'z', every other byte to itself.
extern const unsigned char G_MAP[256];
#define ZU_CHAR_ALPHA_LOW G_MAP

// Copies at most siz - 1 bytes of src into dst and terminates it (writes nothing when siz is 0).
// Returns strlen(src), so a result >= siz means the copy was cut.
size_t zu_strlcpy(char* dst, const char* src, size_t siz);

// Appends src to the text in dst so that the whole stays below siz bytes and terminated; writes
// nothing when dst holds no terminator within siz bytes. Returns the length the result would
// have had: min(strlen(dst), siz) + strlen(src).
size_t zu_strlcat(char* dst, const char* src, size_t siz);

unsigned char zu_tolower(unsigned char c);
// Copies srcstr lowercased into dststr, terminator included. 1, or 0 for a null pointer.
int zu_tolowerstr(unsigned char* dststr, unsigned char* srcstr);
// Lowercases pstr in place. 1, or 0 for a null pointer.
int zu_tolowerstr_singlebuf(unsigned char* pstr);

// Compares up to n bytes of s1 and s2 without regard to ASCII letter case, stopping where both
// end. 0 when they match, else n minus the index of the first difference (always positive).
int zu_strncasecmp(const char* s1, const char* s2, size_t n);

// Word extraction. charset is a table of 256 flags; a byte belongs to the word alphabet when its
// flag is not 0. Skips bytes outside the alphabet, copies the next run of alphabet bytes into
// ps_result (which needs room for the longest word) and terminates it, skips the following
// non-alphabet run, and returns that position: the start of the next word or the terminator.
char* zu_sgetw(char* ps_src, char* ps_result, char* charset);

// As zu_sgetw, but a double-byte character (a lead byte 176..247 followed by a byte 161..254) is
// a word of its own: a word starting with such a character, or with an alphabet byte of 128 or
// more, is exactly two bytes; the skipping steps stop before such a character.
char* zu_sgetw_ana(char* ps_src, char* ps_result, char* charset);
