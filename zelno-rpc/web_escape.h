// Escaping of text placed into HTML pages.

#pragma once

#include <string>

namespace zelno {
namespace rpc {

// Appends `source` to *output with the double quote, ampersand, apostrophe, less-than and
// greater-than characters replaced by "&quot;", "&amp;", "&apos;", "&lt;" and "&gt;"; every other
// byte, line breaks included, is kept.
void WebEscape(const std::string& source, std::string* output);
// The escaped copy of `source`.
std::string WebEscape(const std::string& source);

}  // namespace rpc
}  // namespace zelno
