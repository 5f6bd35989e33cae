// The escape that lets a protobuf field name stand for any JSON member name.
//
// A field name holds only ASCII letters, digits and underscores and does not begin with a digit; a
// JSON member name may be any byte string. One byte is spelled as "_Z", its value in three decimal
// digits (000 to 255) and "_": a field declared "a_Z045_b" is the JSON member "a-b". Both
// converters name members through decode_name() only; encode_name() is its inverse for callers
// that need a field name for a given member name.
//
// Stateless free functions, safe from any thread.

#pragma once

#include <string>

namespace protobuf_json {

// Escapes every byte of content that may not stand in a field name at its place (anything but an
// ASCII letter, digit or underscore, and a digit in the first position). Returns true when at
// least one byte was escaped; *encoded_content then holds the whole name (its earlier content
// replaced). Returns false, leaving encoded_content untouched, when nothing needed escaping
// (including for an empty name).
bool encode_name(const std::string& content, std::string& encoded_content);

// Replaces every valid escape ("_Z" + three digits giving at most 255 + "_") by its byte, left to
// right; scanning resumes after each escape, so escapes never overlap. Returns true when at least
// one escape was replaced; decoded_content then holds the whole decoded name (it may hold a NUL).
// Returns false, leaving decoded_content untouched, when there was none.
bool decode_name(const std::string& content, std::string& decoded_content);

}  // namespace protobuf_json
