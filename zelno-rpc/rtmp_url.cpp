#include "zelno-rpc/rtmp_url.h"

#include <strings.h>

namespace zelno {
namespace rpc {

namespace {

base::StringPiece SkipSlashes(base::StringPiece text) {
    size_t i = 0;
    while (i < text.size() && text[i] == '/') {
        ++i;
    }
    return text.substr(i);
}

void Assign(base::StringPiece* out, const base::StringPiece& value) {
    if (out != nullptr) {
        *out = value;
    }
}

// app[?query]: the vhost is the first "vhost=" field of the query, without a trailing ":port".
void SplitVHostFromApp(const base::StringPiece& app_and_vhost, base::StringPiece* app,
                       base::StringPiece* vhost) {
    const size_t question = app_and_vhost.find('?');
    if (question == base::StringPiece::npos) {
        Assign(app, app_and_vhost);
        Assign(vhost, base::StringPiece());
        return;
    }
    Assign(app, app_and_vhost.substr(0, question));
    base::StringPiece query = app_and_vhost.substr(question + 1);
    const size_t nul = query.find('\0');
    if (nul != base::StringPiece::npos) {
        query = query.substr(0, nul);
    }
    base::StringPiece found;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const base::StringPiece field = query.substr(0, amp);
        query = amp == base::StringPiece::npos ? base::StringPiece() : query.substr(amp + 1);
        if (field.size() >= 6 && field.substr(0, 6) == "vhost=") {
            found = field.substr(6);
            const size_t colon = found.rfind(':');
            if (colon != base::StringPiece::npos) {
                found = found.substr(0, colon);
            }
            break;
        }
    }
    Assign(vhost, found);
}

}  // namespace

base::StringPiece RemoveRtmpPrefix(const base::StringPiece& url_in) {
    // Scheme names are case-insensitive: "RTMP://" is the same scheme.
    if (url_in.size() < 7 || strncasecmp(url_in.data(), "rtmp://", 7) != 0) {
        return url_in;
    }
    return SkipSlashes(url_in.substr(7));
}

base::StringPiece RemoveProtocolPrefix(const base::StringPiece& url_in) {
    const size_t pos = url_in.find("://");
    if (pos == base::StringPiece::npos) {
        return url_in;
    }
    return SkipSlashes(url_in.substr(pos + 3));
}

void ParseRtmpHostAndPort(const base::StringPiece& host_and_port, base::StringPiece* host,
                          base::StringPiece* port) {
    const size_t colon = host_and_port.find(':');
    if (colon == base::StringPiece::npos) {
        Assign(host, host_and_port);
        Assign(port, "1935");
        return;
    }
    Assign(host, host_and_port.substr(0, colon));
    Assign(port, host_and_port.substr(colon + 1));
}

base::StringPiece RemoveQueryStrings(const base::StringPiece& stream_name_in,
                                     base::StringPiece* query_strings) {
    const size_t question = stream_name_in.find('?');
    if (question == base::StringPiece::npos) {
        Assign(query_strings, base::StringPiece());
        return stream_name_in;
    }
    Assign(query_strings, stream_name_in.substr(question + 1));
    return stream_name_in.substr(0, question);
}

void ParseRtmpURL(const base::StringPiece& rtmp_url_in, base::StringPiece* host,
                  base::StringPiece* vhost, base::StringPiece* port, base::StringPiece* app,
                  base::StringPiece* stream_name) {
    Assign(stream_name, base::StringPiece());
    base::StringPiece rest = RemoveRtmpPrefix(rtmp_url_in);
    size_t slash = rest.find('/');
    if (slash == base::StringPiece::npos) {
        ParseRtmpHostAndPort(rest, host, port);
        Assign(app, base::StringPiece());
        return;
    }
    ParseRtmpHostAndPort(rest.substr(0, slash), host, port);
    rest = SkipSlashes(rest.substr(slash));
    slash = rest.find('/');
    if (slash == base::StringPiece::npos) {
        SplitVHostFromApp(rest, app, vhost);
        return;
    }
    SplitVHostFromApp(rest.substr(0, slash), app, vhost);
    Assign(stream_name, SkipSlashes(rest.substr(slash)));
}

std::string MakeRtmpURL(const base::StringPiece& host, const base::StringPiece& port,
                        const base::StringPiece& app, const base::StringPiece& stream_name) {
    std::string url = "rtmp://";
    url.append(host.data(), host.size());
    if (!port.empty()) {
        url.push_back(':');
        url.append(port.data(), port.size());
    }
    if (!app.empty()) {
        url.push_back('/');
        url.append(app.data(), app.size());
    }
    if (!stream_name.empty()) {
        if (app.empty()) {
            url.push_back('/');
        }
        url.push_back('/');
        url.append(stream_name.data(), stream_name.size());
    }
    return url;
}

}  // namespace rpc
}  // namespace zelno
