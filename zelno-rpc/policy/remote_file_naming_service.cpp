#include "zelno-rpc/policy/remote_file_naming_service.h"

#include <set>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/strings/string_piece.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/policy/list_naming_service.h"

DEFINE_int32(remote_file_connect_timeout_ms, -1,
             "Timeout for creating connections to fetch remote server lists, set to "
             "remote_file_timeout_ms/3 by default (-1)");
DEFINE_int32(remote_file_timeout_ms, 1000, "Timeout for fetching remote server lists");

namespace zelno {
namespace rpc {
namespace policy {

RemoteFileNamingService::RemoteFileNamingService() {}

RemoteFileNamingService::~RemoteFileNamingService() {}

int RemoteFileNamingService::SetUpChannel(const char* service_name) {
    const base::StringPiece name(service_name);
    base::StringPiece protocol("http");
    base::StringPiece rest = name;
    const size_t protocol_end = name.find("://");
    if (protocol_end != base::StringPiece::npos) {
        protocol = name.substr(0, protocol_end);
        rest = name.substr(protocol_end + 3);
    }
    if (protocol != "http" && protocol != "zns") {
        LOG(ERROR) << "Invalid protocol=`" << protocol << "' in service_name=" << service_name;
        return -1;
    }
    while (!rest.empty() && rest[0] == '/') {
        rest.remove_prefix(1);
    }
    const size_t server_end = rest.find('/');
    if (server_end == base::StringPiece::npos) {
        _path = "/";
    } else {
        _path = rest.substr(server_end).as_string();
    }
    // Built afresh every attempt, so a failed set-up leaves nothing that the next one repeats.
    _server_addr = protocol.as_string() + "://" + rest.substr(0, server_end).as_string();

    ChannelOptions options;
    options.protocol = PROTOCOL_HTTP;
    options.connect_timeout_ms = FLAGS_remote_file_connect_timeout_ms > 0
                                     ? FLAGS_remote_file_connect_timeout_ms
                                     : FLAGS_remote_file_timeout_ms / 3;
    options.timeout_ms = FLAGS_remote_file_timeout_ms;
    std::unique_ptr<Channel> channel(new Channel);
    if (channel->Init(_server_addr.c_str(), "rr", &options) != 0) {
        LOG(ERROR) << "Fail to init channel to " << _server_addr;
        return -1;
    }
    _channel = std::move(channel);
    return 0;
}

int RemoteFileNamingService::GetServers(const char* service_name,
                                        std::vector<ServerNode>* servers) {
    servers->clear();
    if (_channel == nullptr && SetUpChannel(service_name) != 0) {
        return -1;
    }
    Controller cntl;
    if (cntl.http_request().uri().SetHttpURL(_path) != 0) {
        LOG(WARNING) << "Fail to access " << _server_addr << _path << ": invalid path";
        return -1;
    }
    _channel->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    if (cntl.Failed()) {
        LOG(WARNING) << "Fail to access " << _server_addr << _path << ": " << cntl.ErrorText();
        return -1;
    }
    const std::string body = cntl.response_attachment().to_string();
    const base::StringPiece all(body);
    std::set<ServerNode> seen;
    size_t line_begin = 0;
    while (line_begin < all.size()) {
        size_t line_end = all.find('\n', line_begin);
        const size_t next = line_end == base::StringPiece::npos ? all.size() : line_end + 1;
        if (line_end == base::StringPiece::npos) {
            line_end = all.size();
        } else if (line_end > line_begin && all[line_end - 1] == '\r') {
            --line_end;
        }
        AppendServerOfEntry(all.substr(line_begin, line_end - line_begin), &seen, servers);
        line_begin = next;
    }
    VLOG(99) << "Got " << servers->size() << (servers->size() > 1 ? " servers" : " server")
             << " from " << service_name;
    return 0;
}

void RemoteFileNamingService::Describe(std::ostream& os, const DescribeOptions&) const {
    os << "remotefile";
}

NamingService* RemoteFileNamingService::New() const { return new RemoteFileNamingService; }

void RemoteFileNamingService::Destroy() { delete this; }

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
