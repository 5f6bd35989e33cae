// RTMP URLs taken apart and put together: rtmp://host[:port]/app[?vhost=...]/stream[?query].
// The parsers return pieces of the caller's text (which must outlive them), copy nothing and
// never fail.

#pragma once

#include <string>

#include "base/strings/string_piece.h"

namespace zelno {
namespace rpc {

// The text after "rtmp://" (any case of the scheme) and the slashes right after it; the input
// unchanged when it does not start with the scheme.
base::StringPiece RemoveRtmpPrefix(const base::StringPiece& url_in);
// The text after the first "://" and the slashes right after it; the input without one.
base::StringPiece RemoveProtocolPrefix(const base::StringPiece& url_in);
// Splits at the first ':'; without one the port is "1935". Outputs may be null.
void ParseRtmpHostAndPort(const base::StringPiece& host_and_port, base::StringPiece* host,
                          base::StringPiece* port);
// The text before the first '?'; the text after it goes to *query_strings (may be null).
base::StringPiece RemoveQueryStrings(const base::StringPiece& stream_name_in,
                                     base::StringPiece* query_strings);
// host, port, app, the vhost of the app's "vhost=" query field (vhost untouched when the URL has
// no app part) and the stream name (everything after the app, query included). Outputs may be
// null.
void ParseRtmpURL(const base::StringPiece& rtmp_url_in, base::StringPiece* host,
                  base::StringPiece* vhost, base::StringPiece* port, base::StringPiece* app,
                  base::StringPiece* stream_name);
// "rtmp://host[:port][/app][/stream]"; an empty app with a stream gives "//".
std::string MakeRtmpURL(const base::StringPiece& host, const base::StringPiece& port,
                        const base::StringPiece& app, const base::StringPiece& stream_name);

}  // namespace rpc
}  // namespace zelno
