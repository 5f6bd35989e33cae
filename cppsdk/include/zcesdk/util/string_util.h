// Static text helpers of the object-storage SDK: hexadecimal and base64 forms, percent-encoding,
// trimming, number and size parsing. Reentrant; none of them logs.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zelno {
namespace zobs {
namespace cppsdk {

class StringUtil {
public:
    // Space, line feed, horizontal tab, carriage return, vertical tab and form feed: what trim()
    // removes by default.
    static const char* const EMPTY_CHARS;
    // The standard base64 alphabet of RFC 4648 with the pad character "=" as entry 64.
    static const char* const BASE64_CHARS;

    // Lower-case hexadecimal, two digits per byte, high four bits first.
    static std::string hex(const char* data, int size);
    static std::string hex(const std::string& data);
    // hex() of the HMAC-SHA256 of data under key: 64 characters.
    static std::string hmac_sha256_hex(const std::string& key, const std::string& data);

    // The text without leading and trailing bytes of chars; empty when nothing else is left.
    static std::string trim(const std::string& text, const char* chars = EMPTY_CHARS);
    // A copy with every byte through tolower().
    static std::string lower(const std::string& text);

    // strtol() in base; *value gets the number (narrowed to int) in every case. True exactly
    // when the conversion took the whole text, so the empty text gives true and 0.
    static bool str2int(const std::string& text, int* value, int base = 10);
    // strtoull() in base; *value gets the number in every case. True exactly when the conversion
    // took the whole text.
    static bool str2uint64(const std::string& text, uint64_t* value, int base = 10);
    // The leading signed decimal number of text (white space and a sign allowed before it,
    // reading stops at the first other byte); 0 without digits.
    static int64_t leading_int64(const std::string& text);

    // "0"-"9" give 0-9, letters give 10-35 (either case), every other byte -1.
    static int hexchar2int(char c);

    static std::string base64_encode(const std::string& data);
    // Groups of four characters; decoding ends at the first pad of a group, even when more text
    // follows. Bytes outside the alphabet are not refused (their value 255 enters the bits).
    static std::string base64_decode(const std::string& text);
    // "A"-"Z" 0-25, "a"-"z" 26-51, "0"-"9" 52-61, "+" 62, "/" 63, "=" 64, every other byte 255.
    static unsigned char base64_decode_char(unsigned char c);

    // Keeps ASCII letters, digits, "_", "-", "~", "." and, unless encode_slash, "/"; every other
    // byte becomes "%" and two upper-case hexadecimal digits (a blank is %20, never "+").
    static std::string url_encode(const std::string& text, bool encode_slash);
    // "%" and the two characters after it become one byte; every other byte ("+" too) is copied.
    // A "%" with fewer than two characters after it is copied as it stands.
    static std::string url_decode(const std::string& text);

    // A size with an optional unit: digits and points, then nothing or "B", "K"/"KB" (x1024) or
    // "M"/"MB" (x1048576), in either case. False for anything else (signs, blanks, exponents).
    static bool byteunit2double(const std::string& text, double* value);
    // byteunit2double() cut toward zero.
    static bool byteunit2int(const std::string& text, int64_t* value);

    // Cuts text at each occurrence of the one-character delimiter, from the left, into at most
    // max parts (0: no limit); the last part keeps the rest of the text, delimiters included;
    // empty parts count. parts is cleared first.
    static void split(const std::string& text, std::vector<std::string>* parts,
                      const char* delimiter, int max = 0);
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
