// zelno::rpc::PartitionChannel: a partitioned service spreads its data over N partitions, each
// served by its own servers, and every server says in its tag which partition it serves and how
// many partitions its scheme has. A PartitionChannel turns one server list into N sub channels,
// one per partition, and sends every call to all N at once through a ParallelChannel, with the
// caller's CallMapper and ResponseMerger applied to every partition.
//
// The servers come from a naming URL (the channel watches its naming-service thread) or from the
// owner through UpdateServersInBatch. PartitionChannelBase does the work and is also used once per
// partitioning scheme by DynamicPartitionChannel, which serves every scheme of one naming URL at
// once while a service is re-sharded.
//
// Thread safety: calls run on any thread, concurrently with server changes; server changes come
// from one thread at a time (the naming thread, or the owner's own watcher).

#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "zelno-rpc/channel.h"
#include "zelno-rpc/details/naming_service_thread.h"
#include "zelno-rpc/parallel_channel.h"
#include "zelno-rpc/selective_channel.h"

namespace zelno {
namespace rpc {

// The partition a server serves, as its tag names it.
struct Partition {
    int index = 0;
    int num_partition_kinds = 0;
};

// Reads a Partition from a server's tag; the channel fixes no tag grammar.
class PartitionParser {
public:
    virtual ~PartitionParser() {}
    // True with both fields filled when the tag names a partition.
    virtual bool ParseFromTag(const std::string& tag, Partition* partition) = 0;
};

class PartitionChannelOptions : public ChannelOptions {
public:
    PartitionChannelOptions();
    // The fail limit of the parallel call.
    int fail_limit;
    // Applied to every partition; may be null.
    boost::intrusive_ptr<CallMapper> call_mapper;
    boost::intrusive_ptr<ResponseMerger> response_merger;

    void Describe(std::ostream& os, const DescribeOptions& options) const override;
};

// A parallel channel whose sub channels are the partitions, and the watcher that splits every
// server change by tag.
class PartitionChannelBase : public ParallelChannel, public NamingServiceWatcher {
public:
    PartitionChannelBase();
    ~PartitionChannelBase() override;

    // 0, or -1 (logged) for a count below 1, a null parser or a partition that cannot be set up.
    // The parser is not owned and must outlive this object.
    int Init(int num_partition_kinds, PartitionParser* partition_parser,
             const char* load_balancer_name, const PartitionChannelOptions* options);

    // The channel of partition i; null outside 0 .. count-1.
    Channel* partition(int i);
    int partition_count() const { return static_cast<int>(channel_count()); }

    // The number of servers actually added / removed over all partitions.
    size_t AddServersInBatch(const std::vector<ServerId>& servers);
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers);
    void UpdateServersInBatch(const std::vector<ServerId>& removed,
                              const std::vector<ServerId>& added);

    // The smallest partition weight (servers held); 2147483647 without partitions.
    int Weight() override;
    int SumWeight();
    // Every partition is without servers.
    bool Empty();

    void OnAddedServers(const std::vector<ServerId>& servers) override;
    void OnRemovedServers(const std::vector<ServerId>& servers) override;

private:
    class SubChannel;
    enum SubChannelIndex { ADDED = 0, REMOVED = 1 };

    // Splits `servers` into the `which` lists of the partitions; bad tags are logged and skipped,
    // servers of another scheme skipped silently.
    void PartitionServersIntoTemps(const std::vector<ServerId>& servers, SubChannelIndex which);

    std::vector<std::unique_ptr<SubChannel>> _subs;
    PartitionParser* _parser;
};

class PartitionChannel : public ChannelBase {
public:
    PartitionChannel();
    ~PartitionChannel() override;

    // 0, or -1 (logged). ns_url may be null: the servers then come only from
    // UpdateServersInBatch. On success the channel owns the parser; on failure the caller keeps it.
    int Init(int num_partition_kinds, PartitionParser* partition_parser, const char* ns_url,
             const char* load_balancer_name, const PartitionChannelOptions* options);

    // Before Init: fails with EINVAL and runs done once.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request,
                    google::protobuf::Message* response, google::protobuf::Closure* done) override;

    Channel* partition(int i);
    int partition_count() const;
    int Weight() override;
    int SumWeight();
    bool Empty();
    int CheckHealth() override;
    void Describe(std::ostream& os, const DescribeOptions& options) const override;
    void UpdateServersInBatch(const std::vector<ServerId>& removed,
                              const std::vector<ServerId>& added);

private:
    std::unique_ptr<PartitionChannelBase> _pchan;
    boost::intrusive_ptr<NamingServiceThread> _nsthread_ptr;
    std::unique_ptr<PartitionParser> _parser;
};

// Serves every partitioning scheme of one naming URL at once: servers tagged as index i of n
// partitions belong to the scheme of n, which gets a partition channel of its own as soon as its
// first server arrives and loses it with its last. Every call picks one scheme, at random in
// proportion to the scheme's Weight() (the smallest server count of its partitions, so a scheme
// with an empty partition gets no calls while another can take them), and goes to all partitions
// of that scheme. At most eight usable schemes share the calls.
class DynamicPartitionChannel : public ChannelBase {
public:
    DynamicPartitionChannel();
    ~DynamicPartitionChannel() override;

    // 0, or -1 (logged): null parser, a naming URL that cannot be watched, a selection that
    // cannot be set up. The options' backup requests do not apply to the choice of a scheme. On
    // success the channel owns the parser; on failure the caller keeps it.
    int Init(PartitionParser* partition_parser, const char* ns_url,
             const char* load_balancer_name, const PartitionChannelOptions* options);

    // Before Init the call ends with EINVAL.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request,
                    google::protobuf::Message* response, google::protobuf::Closure* done) override;

    // -1: the channel as a whole cannot be weighed as a sub channel.
    int Weight() override;
    // 0 when some scheme can take a call.
    int CheckHealth() override;

private:
    class Partitioner;

    SelectiveChannel _schan;
    std::unique_ptr<Partitioner> _partitioner;
    boost::intrusive_ptr<NamingServiceThread> _nsthread_ptr;
    std::unique_ptr<PartitionParser> _parser;
};

}  // namespace rpc
}  // namespace zelno
