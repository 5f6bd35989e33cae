// AdaptivePartitionChannelImpl: the implementation behind every AdaptivePartitionChannel (several
// channels may share one through the shared-object cache). It watches the naming service of one
// URL, sorts every reported server into a partition group by its tag, keeps one partition channel
// per group, weighs the groups by how complete they are, and chooses a group for each fetch.
//
// The group table is read-mostly (base::DoublyBufferedData): fetches, CheckHealth and Describe
// read it on any thread; OnUpdatedServers, on the naming-service thread one update at a time, is
// the only writer. Groups are reference-counted: a handle keeps its group and the group's
// partition channel alive after the group left the table.

#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "base/containers/doubly_buffered_data.h"
#include "zelno-rpc/adaptive_partition_channel.h"
#include "zelno-rpc/advanced_shared_object.h"
#include "zelno-rpc/details/dynamic_channel.h"
#include "zelno-rpc/details/naming_service_thread.h"
#include "zelno-rpc/route_context.h"

namespace zelno {
namespace rpc {

namespace xds {
class CommonXdsLiteWatcher;
class XdsLiteManager;
}  // namespace xds

enum WeightPolicy {
    WeightPolicyRevised = 0,
    WeightPolicyOriginal = 1,
    WeightPolicySum = 2,
    WeightPolicyCount = 3,
};

// A group's weights, indexed by WeightPolicy.
struct GroupWeight {
    int32_t weight[WeightPolicyCount] = {0, 0, 0};
};

// Places a server into its partition by two keys of its tag.
class TagPartitionParser : public PartitionParser {
public:
    TagPartitionParser(TagSplitter* splitter, const std::string& partition_key,
                       const std::string& partition_count_key)
        : _sp(splitter), _partition_key(partition_key), _partition_count_key(partition_count_key) {}
    // False when the tag cannot be split or either key is missing or not a decimal number.
    bool ParseFromTag(const std::string& tag, Partition* out) override;

private:
    boost::intrusive_ptr<TagSplitter> _sp;
    std::string _partition_key;
    std::string _partition_count_key;
};

class AdaptivePartitionChannelImpl : public NamingServiceWatcher, public AdvancedSharedObject {
public:
    // One group: its key and the partition channel that serves it.
    struct Group : public SharedObject {
        StringMap tags;
        std::unique_ptr<PartitionChannel> channel;
    };
    typedef boost::intrusive_ptr<Group> GroupPtr;

    // One copy of the group table.
    struct Cluster {
        GroupWeight total_weight;
        std::vector<GroupWeight> group_weight;  // same order as groups
        std::vector<GroupPtr> groups;           // in creation order
        // Recomputes every weight from the groups' partition channels.
        void balance();
    };

    AdaptivePartitionChannelImpl();

    // 0, or -1 (logged). `options` may be null; it is copied. A "zns://" URL is watched as
    // "zns_without_mesh://" while `xds_manager` (null: the process-wide one) runs.
    int Init(const char* naming_service_url, const char* load_balancer_name,
             const AdaptivePartitionChannelOptions* options,
             xds::XdsLiteManager* xds_manager = nullptr);

    void OnUpdatedServers(const std::vector<ServerId>& removed,
                          const std::vector<ServerId>& added) override;
    // To the builder of the mesh-built adaptive partition channel; null withdraws it.
    void OnMeshConfChanged(const MeshConf* mesh_conf) override;

    DestroyingPtr<AdaptivePartitionHandler> Fetch(
        const AdaptivePartitionChannelFetchOptions* options);
    // The serving mesh-built channel's CheckHealth; else 0 when some group's partition channel
    // is healthy, else -1.
    int CheckHealth();
    // The mesh state of the published mesh-built channel, else MESH_STATE_OFF.
    zelno::rpc::MeshState MeshState() const;
    void Describe(std::ostream& os, const DescribeOptions& options);

    // The group table as it is now, for tests.
    int ReadCluster(Cluster* out);

protected:
    ~AdaptivePartitionChannelImpl() override;

private:
    struct GroupServers {
        int32_t partition_count = 0;
        std::vector<ServerId> server_ids;
    };
    typedef std::map<StringMap, GroupServers> GroupedServers;

    // The group key and partition count of one tag; false (logged) when the tag cannot be read.
    bool partition(const std::string& tag, StringMap* group_key, int32_t* partition_count);
    void partition_server_ids(const std::vector<ServerId>& servers, GroupedServers* out);
    // Creates and publishes the groups that `added` needs; false when that failed.
    bool create_new_groups(const GroupedServers& added);

    DestroyingPtr<AdaptivePartitionHandler> fetch_randomly(uint32_t fetch_mode);
    DestroyingPtr<AdaptivePartitionHandler> fetch_with_constraints(const StringMap& constraints,
                                                                   uint32_t fetch_mode);
    DestroyingPtr<AdaptivePartitionHandler> NewHandle(const GroupPtr& group);
    // The published mesh-built channel when it is healthy and routes `options` to an adaptive
    // partition channel (set in *target, mirrors appended); empty otherwise.
    DynamicChannelPtr get_dyn_channel(const AdaptivePartitionChannelFetchOptions* options,
                                      AdaptivePartitionChannelBase** target,
                                      std::vector<ChannelBase*>* mirrors);
    // A fetch delegated to the mesh-built channel `target` of `dyn`.
    DestroyingPtr<AdaptivePartitionHandler> FetchFromDynamicChannel(
        DynamicChannelPtr dyn, AdaptivePartitionChannelBase* target,
        const std::vector<ChannelBase*>& mirrors,
        const AdaptivePartitionChannelFetchOptions* options);

    std::string _naming_service_url;
    AdaptivePartitionChannelOptions _options;
    boost::intrusive_ptr<NamingServiceThread> _nsthread_ptr;
    base::DoublyBufferedData<Cluster> _cluster;
    const NamingRevisor* _revisor;
    bool _is_watching;
    // Set when a group's partition channel failed to initialise; read only by Init.
    bool _error_occurred_during_init;
    DynamicChannelData _dyn_data;
    std::unique_ptr<DynamicChannelBuilder> _dyn_builder;
    std::unique_ptr<xds::CommonXdsLiteWatcher> _xds_lite_watcher;
};

// The handle of one fetched group. Pooled: Create takes one from the calling thread's pool and
// Destroy gives it back; a pooled handle is reset, not reconstructed.
class GroupHandler : public AdaptivePartitionHandler {
public:
    // A handle on `group`, or null (logged) when the pool has none.
    static GroupHandler* Create(const AdaptivePartitionChannelImpl::GroupPtr& group,
                                const NamingRevisor* revisor);
    void Destroy() override;

    const StringMap& tags() const override { return _g->tags; }
    int PartitionCount() const override { return _g->channel->partition_count(); }
    void CallMethod(int part_index, const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;
    const NamingRevisor* GetNamingRevisor() const override { return _revisor; }
    std::string xds_version() const override;
    // The chosen group's partition channel.
    ChannelBase* group_channel() const { return _g->channel.get(); }

    // A fetch delegated to a mesh-built channel: the handle keeps that channel alive, and calls
    // through it make it check its health on failure.
    void set_dynamic_channel(DynamicChannelPtr channel) { _dynamic_channel = std::move(channel); }
    // Channels that get a copy of every call; not owned.
    void add_mirror_channel(ChannelBase* channel) { _mirror_channels.push_back(channel); }
    // Owns `handle` (of a mirror adaptive partition channel) until Destroy.
    void add_mirror_handler(DestroyingPtr<AdaptivePartitionHandler> handle) {
        _mirror_handlers.push_back(std::move(handle));
    }

    ~GroupHandler() override;

private:
    void Call(ChannelBase* target, const std::vector<ChannelBase*>& mirrors,
              const google::protobuf::MethodDescriptor* method,
              google::protobuf::RpcController* controller,
              const google::protobuf::Message* request, google::protobuf::Message* response,
              google::protobuf::Closure* done);

    AdaptivePartitionChannelImpl::GroupPtr _g;
    DynamicChannelPtr _dynamic_channel;
    std::vector<ChannelBase*> _mirror_channels;
    std::vector<DestroyingPtr<AdaptivePartitionHandler>> _mirror_handlers;
    const NamingRevisor* _revisor = nullptr;
};

// The route context of a fetch: mesh route rules see the fetch's headers, then its constraints.
class AdaptivePartitionChannelFetchContext : public CommonRouteContext {
public:
    // `options` may be null; it must outlive the context's use.
    void InitFetch(const AdaptivePartitionChannelFetchOptions* options);
    const std::string* GetHeader(const std::string& key) override;
    // "header{k:v,...}" and "constraints{k:v,...}" for the maps given; empty without options.
    std::string DebugInfo() override;
    void Release() override;

private:
    const AdaptivePartitionChannelFetchOptions* _fetch_options = nullptr;
};

}  // namespace rpc
}  // namespace zelno
