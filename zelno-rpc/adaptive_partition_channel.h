// AdaptivePartitionChannel: a channel over every server of one naming URL whose servers are
// sharded. A server's tag (key:value pairs) names its group (the values of the group keys, by
// default "shard_count"), its partition index ("shard") and its group's partition count
// ("shard_count"). Each group is served by its own partition channel, which sends one call to
// every partition of the group and merges the answers. A call fetches one group, at random in
// proportion to how complete the groups are (optionally only among groups whose tags carry given
// values), and calls it. Groups appear, change and go as the naming service reports servers.
//
// Fetch gives a handle on the chosen group through which the caller calls the whole group or
// single partitions; handles come from a per-thread pool and go back to it when their
// DestroyingPtr lets go. A handle keeps its group alive across removals, and must not outlive
// the channel that returned it (it applies that channel's options to every call).
//
// Init once, before the channel is shared; afterwards CallMethod, Fetch, CheckHealth, MeshState
// and Describe run on any thread at once. With options.shared_object_cache, channels with an equal
// URL and options share one implementation (its groups and connections).

#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "zelno-rpc/destroyable.h"
#include "zelno-rpc/partition_channel.h"
#include "zelno-rpc/tag_splitter.h"

namespace zelno {
namespace rpc {

class AdaptivePartitionChannelImpl;
class NamingRevisor;

typedef std::map<std::string, std::string> StringMap;

// How strictly a fetch chooses groups; a set of bits.
enum FetchMode : uint32_t {
    // When some group has two servers in every partition, groups with a partition served by one
    // server only are not chosen.
    FetchModeStrict = 0,
    // Single-replica groups are chosen too.
    FetchModeSingleReplication = 1,
    // When no group qualifies, choose by each group's number of servers, so that groups with an
    // empty partition can be chosen.
    FetchModeIncomplete = 2,
    // With constraints: a single matching group is still subject to the weight rules.
    FetchModeDisableSingleGroupShortPath = 4,
};

struct AdaptivePartitionChannelFetchOptions {
    // Request headers that mesh route rules may match; may be null.
    const StringMap* headers = nullptr;
    // Tag values the chosen group must carry; may be null.
    const StringMap* constraints = nullptr;
    // Receives the statistics prefix of a mesh-built channel that served the fetch; may be null.
    std::string* alt_stat_name = nullptr;
    // FetchMode bits.
    uint32_t fetch_mode = FetchModeStrict;
};

// An owning pointer whose release calls the object's Destroy instead of deleting it.
template <typename T>
struct DestroyingDeleter {
    void operator()(T* object) const {
        if (object != nullptr) {
            object->Destroy();
        }
    }
};
template <typename T>
using DestroyingPtr = std::unique_ptr<T, DestroyingDeleter<T>>;

// The handle a fetch returns: one chosen group. Not thread-safe by itself; its owner destroys it
// after the last call through it has been issued (calls in flight do not need it).
class AdaptivePartitionHandler : public Destroyable, public google::protobuf::RpcChannel {
public:
    // The group key: each group key and its value.
    virtual const StringMap& tags() const = 0;
    virtual int PartitionCount() const = 0;
    // Calls partition `part_index` of the group; an index outside 0 .. PartitionCount()-1 fails the
    // call with EREQUEST "PartIndex is invalid" (done runs).
    virtual void CallMethod(int part_index, const google::protobuf::MethodDescriptor* method,
                            google::protobuf::RpcController* controller,
                            const google::protobuf::Message* request,
                            google::protobuf::Message* response,
                            google::protobuf::Closure* done) = 0;
    // Calls the whole group.
    using google::protobuf::RpcChannel::CallMethod;
    // The naming service's revisor, or null.
    virtual const NamingRevisor* GetNamingRevisor() const = 0;
    // The mesh configuration version of the serving channel; empty outside the mesh.
    virtual std::string xds_version() const { return std::string(); }

    // The options applied to every call through the handle; null until the channel that returns
    // the handle sets its own. Not owned.
    const ChannelOptions* channel_options() const { return _channel_options; }
    void set_channel_options(const ChannelOptions* options) { _channel_options = options; }

protected:
    const ChannelOptions* _channel_options = nullptr;
};

class AdaptivePartitionChannelOptions : public PartitionChannelOptions {
public:
    AdaptivePartitionChannelOptions();

    // Splits a server tag into key and value; by default the process-wide CommaTagSplitter.
    boost::intrusive_ptr<TagSplitter> tag_splitter;
    // The tag keys whose values identify a group; by default {"shard_count"}.
    std::set<std::string> group_keys;
    // The tag key of a server's partition index; "shard".
    std::string partition_key;
    // The tag key of the number of partitions of the server's group; "shard_count".
    std::string partition_count_key;

    void Describe(std::ostream& os, const DescribeOptions& options) const override;
};

class AdaptivePartitionChannelBase : public MeshChannelBase {
public:
    // A handle on one chosen group, or an empty pointer. `options` may be null.
    virtual DestroyingPtr<AdaptivePartitionHandler> Fetch(
        const AdaptivePartitionChannelFetchOptions* options) = 0;
};

class AdaptivePartitionChannel : public AdaptivePartitionChannelBase {
public:
    AdaptivePartitionChannel();
    ~AdaptivePartitionChannel() override;

    // `naming_service_url` and `load_balancer_name` (a registered policy used by every partition)
    // are required; `options` may be null (defaults) and is copied. 0, or -1 (logged); a second
    // Init is refused.
    int Init(const char* naming_service_url, const char* load_balancer_name,
             const AdaptivePartitionChannelOptions* options);

    // Fetches a group and calls all of it. Fails with code -1 "AdaptivePartitionChannel has not
    // been initialized" or "Fail to fetch group from AdaptivePartitionChannel" (done runs).
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;
    DestroyingPtr<AdaptivePartitionHandler> Fetch(
        const AdaptivePartitionChannelFetchOptions* options) override;
    // The channel has no weight of its own: -1 ("cannot be weighed").
    int Weight() override { return -1; }
    // 0 when at least one group is healthy, else -1 (also before Init).
    int CheckHealth() override;
    // options.mesh_state when it is not off, else the implementation's.
    zelno::rpc::MeshState MeshState() override;
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    const AdaptivePartitionChannelOptions& Options() const { return _options; }

private:
    boost::intrusive_ptr<AdaptivePartitionChannelImpl> _impl;
    AdaptivePartitionChannelOptions _options;
    // Registered in the process-wide channel registry ("zns://" URLs).
    bool _exposed;

    AdaptivePartitionChannel(const AdaptivePartitionChannel&) = delete;
    AdaptivePartitionChannel& operator=(const AdaptivePartitionChannel&) = delete;
};

}  // namespace rpc
}  // namespace zelno
