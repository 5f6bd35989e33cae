// The page /channels: the client channels registered in the process-wide channel map, each with
// its description as JSON, filtered by a case-insensitive regular expression on the channel id
// ("channel") and by mesh mode ("channel_type": all, mesh, or anything else for non-mesh).
//
// Channels register themselves with ExposeChannel and leave with HideChannel (their destructor);
// the map's mutex keeps a listed channel alive while it is described, so a description must not
// call back into the map.

#pragma once

#include <ostream>
#include <string>
#include <unordered_map>

#include "base/synchronization/lock.h"
#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/describable.h"

namespace zelno {
namespace rpc {

class MeshChannelBase;

enum ChannelType {
    CHANNEL_MESH_OFF = 0,
    CHANNEL_MESH = 1,
    CHANNEL_ALL = 2,
};

struct ShowChannelOptions {
    std::string channel_id_regex;  // empty: every id
    ChannelType channel_type = CHANNEL_ALL;
};

class ChannelMap {
public:
    static ChannelMap* Instance();
    // A channel already in the map keeps its first id.
    void Add(const std::string& id, MeshChannelBase* channel);
    void Remove(MeshChannelBase* channel);
    // {"channels": [...]}; false (with the reason written) when the expression is too long or
    // does not compile.
    bool DescribeJson(std::ostream& os, const DescribeOptions& options,
                      const ShowChannelOptions& show_options);

    // Longest expression accepted, in bytes.
    static const size_t MAX_REGEX_LENGTH = 256;

private:
    std::unordered_map<MeshChannelBase*, std::string> _map;
    base::Mutex _mutex;
};

void ExposeChannel(const std::string& channel_id, MeshChannelBase* channel);
void HideChannel(MeshChannelBase* channel);

class ChannelsService : public channels {
public:
    void default_method(::google::protobuf::RpcController* cntl_base,
                        const ChannelsRequest* request, ChannelsResponse* response,
                        ::google::protobuf::Closure* done) override;
};

}  // namespace rpc
}  // namespace zelno
