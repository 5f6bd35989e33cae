#include "zelno-rpc/builtin/channels_service.h"

#include <stdio.h>
#include <strings.h>
#include <sys/types.h>

#include <mutex>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "base/memory/leaky_singleton.h"
#include "zelno-rpc/channel_base.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/regex.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/uri.h"

namespace zelno {
namespace rpc {

namespace {

// Ids come from users' options: they are written as JSON strings, escaped.
void WriteJsonString(std::ostream& os, const std::string& text) {
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            os << "\\\"";
            break;
        case '\\':
            os << "\\\\";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                os << escaped;
            } else {
                os << c;
            }
        }
    }
}

}  // namespace

ChannelMap* ChannelMap::Instance() { return base::get_leaky_singleton<ChannelMap>(); }

void ChannelMap::Add(const std::string& id, MeshChannelBase* channel) {
    std::lock_guard<base::Mutex> guard(_mutex);
    _map.emplace(channel, id);
}

void ChannelMap::Remove(MeshChannelBase* channel) {
    std::lock_guard<base::Mutex> guard(_mutex);
    _map.erase(channel);
}

bool ChannelMap::DescribeJson(std::ostream& os, const DescribeOptions& options,
                              const ShowChannelOptions& show_options) {
    const std::string& pattern = show_options.channel_id_regex;
    const bool has_regex = !pattern.empty();
    if (pattern.size() > MAX_REGEX_LENGTH) {
        os << "Channel id regex is invalid: longer than " << MAX_REGEX_LENGTH << " bytes";
        return false;
    }
    // The pattern comes from a query: Regex bounds the work of every match.
    Regex regex;
    if (has_regex) {
        std::string reason;
        if (!regex.Init(pattern, reason)) {
            os << "Channel id regex is invalid:" << pattern << " reason:" << reason;
            return false;
        }
    }
    // Match outside the lock: an expensive expression never holds up channels coming and going.
    std::vector<std::pair<MeshChannelBase*, std::string>> entries;
    {
        std::lock_guard<base::Mutex> guard(_mutex);
        entries.assign(_map.begin(), _map.end());
    }
    std::vector<std::pair<MeshChannelBase*, std::string>> matched;
    for (const auto& entry : entries) {
        if (!has_regex || regex.Match(entry.second)) {
            matched.push_back(entry);
        }
    }
    os << "{\"channels\": [";
    std::lock_guard<base::Mutex> guard(_mutex);
    bool first = true;
    for (const auto& entry : matched) {
        auto it = _map.find(entry.first);
        if (it == _map.end() || it->second != entry.second) {
            continue;  // gone (or made again) since the match
        }
        MeshChannelBase* channel = entry.first;
        const bool is_mesh = channel->MeshState() != MESH_STATE_OFF;
        if ((show_options.channel_type == CHANNEL_MESH && !is_mesh) ||
            (show_options.channel_type == CHANNEL_MESH_OFF && is_mesh)) {
            continue;
        }
        if (!first) {
            os << ",";
        }
        first = false;
        os << "{\"id\":\"";
        WriteJsonString(os, entry.second);
        os << "\",\"channel_ptr\":\"" << static_cast<const void*>(channel) << "\",";
        std::ostringstream description;
        channel->Describe(description, options);
        std::ostringstream converted;
        if (ConvertDescriptionToJson(description.str(), converted, options)) {
            os << "\"channel\":" << converted.str();
        } else {
            LOG(WARNING) << "Fail to DescribeJson channel id:" << entry.second
                         << " error:" << converted.str();
            os << "\"error\":\"" << UrlEncode::Encode(converted.str(), 0) << "\"";
        }
        os << "}";
    }
    os << "]}";
    return true;
}

void ExposeChannel(const std::string& channel_id, MeshChannelBase* channel) {
    ChannelMap::Instance()->Add(channel_id, channel);
}

void HideChannel(MeshChannelBase* channel) { ChannelMap::Instance()->Remove(channel); }

void ChannelsService::default_method(::google::protobuf::RpcController* cntl_base,
                                     const ChannelsRequest*, ChannelsResponse*,
                                     ::google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(cntl_base);
    const URI& uri = cntl->http_request().uri();
    ShowChannelOptions show;
    if (auto channel = uri.GetDecodedQuery("channel")) {
        show.channel_id_regex = *channel;
    }
    DescribeOptions options;
    options.verbose = false;
    options.use_html = false;
    options.verbose_level = 5;
    options.show_class_type = true;
    if (const std::string* verbose = uri.GetQuery("verbose")) {
        options.verbose = strtol(verbose->c_str(), nullptr, 10) != 0;
        const std::string* level = uri.GetQuery("verbose_level");
        if (options.verbose && level != nullptr) {
            options.verbose_level = static_cast<int>(strtol(level->c_str(), nullptr, 10));
        }
    }
    if (const std::string* show_class = uri.GetQuery("show_class_type")) {
        options.show_class_type = strtol(show_class->c_str(), nullptr, 10) != 0;
    }
    if (const std::string* type = uri.GetQuery("channel_type")) {
        if (strcasecmp(type->c_str(), "all") == 0) {
            show.channel_type = CHANNEL_ALL;
        } else if (strcasecmp(type->c_str(), "mesh") == 0) {
            show.channel_type = CHANNEL_MESH;
        } else {
            show.channel_type = CHANNEL_MESH_OFF;
        }
    }
    std::ostringstream os;
    const bool is_json = ChannelMap::Instance()->DescribeJson(os, options, show);
    cntl->http_response().set_content_type(is_json ? "application/json" : "text/plain");
    cntl->response_attachment().append(os.str());
}

}  // namespace rpc
}  // namespace zelno
