#include "zelno-rpc/partition_channel.h"

#include <limits.h>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/shared_load_balancer.h"

namespace zelno {
namespace rpc {

namespace {

// The shared naming-service thread that feeds the partitions of `ns_url`. 0, or -1 (logged).
int GetPartitionsNamingThread(const char* ns_url, const PartitionChannelOptions* options,
                              boost::intrusive_ptr<NamingServiceThread>* thread) {
    GetNamingServiceThreadOptions ns_options;
    ns_options.succeed_without_server =
        options != nullptr ? options->succeed_without_server : false;
    ns_options.log_succeed_without_server = true;
    ns_options.use_rdma = false;
    if (ns_url == nullptr || GetNamingServiceThread(thread, ns_url, &ns_options) != 0) {
        LOG(ERROR) << "Fail to get NamingServiceThread";
        return -1;
    }
    return 0;
}

}  // namespace

PartitionChannelOptions::PartitionChannelOptions() : fail_limit(-1) {}

void PartitionChannelOptions::Describe(std::ostream& os, const DescribeOptions& options) const {
    os << "{PartitionChannelOptions base=";
    ChannelOptions::Describe(os, options);
    os << " fail_limit=" << fail_limit << " call_mapper=";
    DescribePtr(os, call_mapper.get());
    os << " response_merger=";
    DescribePtr(os, response_merger.get());
    os << '}';
}

// ------------------------------------------------------------------- PartitionChannelBase

// One partition: a naming channel on an empty static list whose balancer the base feeds.
class PartitionChannelBase::SubChannel : public Channel {
public:
    // Scratch lists of the thread that changes the servers, refilled by every change.
    std::vector<ServerId> tmp[2];
};

PartitionChannelBase::PartitionChannelBase() : _parser(nullptr) {}

PartitionChannelBase::~PartitionChannelBase() {
    // The parallel part holds the partitions unowned: drop its entries before they go.
    ParallelChannel::Reset();
    _subs.clear();
}

int PartitionChannelBase::Init(int num_partition_kinds, PartitionParser* partition_parser,
                               const char* load_balancer_name,
                               const PartitionChannelOptions* options_in) {
    if (num_partition_kinds <= 0) {
        LOG(ERROR) << "Parameter[num_partition_kinds] must be positive";
        return -1;
    }
    if (partition_parser == nullptr) {
        LOG(ERROR) << "Parameter[partition_parser] must be non-NULL";
        return -1;
    }
    PartitionChannelOptions options;
    if (options_in != nullptr) {
        options = *options_in;
    }
    // The empty list of every partition is not an error: the servers come from this object.
    options.succeed_without_server = true;
    options.log_succeed_without_server = false;
    for (int i = 0; i < num_partition_kinds; ++i) {
        std::unique_ptr<SubChannel> sub(new (std::nothrow) SubChannel);
        if (sub == nullptr) {
            LOG(ERROR) << "Fail to new Channels[" << num_partition_kinds << "]";
            return -1;
        }
        if (sub->Init("list://", load_balancer_name, &options) != 0) {
            LOG(ERROR) << "Fail to init sub channel[" << i << "]";
            return -1;
        }
        _subs.push_back(std::move(sub));
    }
    for (int i = 0; i < num_partition_kinds; ++i) {
        if (AddChannel(_subs[i].get(), DOESNT_OWN_CHANNEL, options.call_mapper.get(),
                       options.response_merger.get()) != 0) {
            LOG(ERROR) << "Fail to add sub channel[" << i << "]";
            return -1;
        }
    }
    ParallelChannelOptions pchan_options;
    pchan_options.timeout_ms = options.timeout_ms;
    pchan_options.fail_limit = options.fail_limit;
    if (ParallelChannel::Init(&pchan_options) != 0) {
        LOG(ERROR) << "Fail to init PartitionChannel as ParallelChannel";
        return -1;
    }
    _parser = partition_parser;
    return 0;
}

Channel* PartitionChannelBase::partition(int i) {
    return i >= 0 && i < static_cast<int>(_subs.size()) ? _subs[i].get() : nullptr;
}

void PartitionChannelBase::PartitionServersIntoTemps(const std::vector<ServerId>& servers,
                                                     SubChannelIndex which) {
    for (auto& sub : _subs) {
        sub->tmp[which].clear();
    }
    const int count = static_cast<int>(_subs.size());
    for (const ServerId& server : servers) {
        Partition partition;
        if (!_parser->ParseFromTag(server.tag, &partition)) {
            LOG(ERROR) << "Fail to parse " << server.tag;
            continue;
        }
        if (partition.num_partition_kinds != count) {
            continue;
        }
        if (partition.index < 0 || partition.index >= count) {
            LOG(ERROR) << "Invalid index=" << partition.index << " in tag=`" << server.tag << "'";
            continue;
        }
        std::vector<ServerId>& list = _subs[partition.index]->tmp[which];
        if (list.capacity() == 0) {
            list.reserve(16);
        }
        list.push_back(server);
    }
}

size_t PartitionChannelBase::AddServersInBatch(const std::vector<ServerId>& servers) {
    PartitionServersIntoTemps(servers, ADDED);
    size_t total = 0;
    for (size_t j = 0; j < _subs.size(); ++j) {
        const std::vector<ServerId>& list = _subs[j]->tmp[ADDED];
        if (!list.empty()) {
            const size_t added = _subs[j]->lb()->AddServersInBatch(list);
            VLOG(99) << "Added " << added << " servers to channel[" << j << "]";
            total += added;
        }
    }
    return total;
}

size_t PartitionChannelBase::RemoveServersInBatch(const std::vector<ServerId>& servers) {
    PartitionServersIntoTemps(servers, REMOVED);
    size_t total = 0;
    for (size_t j = 0; j < _subs.size(); ++j) {
        const std::vector<ServerId>& list = _subs[j]->tmp[REMOVED];
        if (!list.empty()) {
            const size_t removed = _subs[j]->lb()->RemoveServersInBatch(list);
            VLOG(99) << "Removed " << removed << " servers from channel[" << j << "]";
            total += removed;
        }
    }
    return total;
}

void PartitionChannelBase::UpdateServersInBatch(const std::vector<ServerId>& removed,
                                                const std::vector<ServerId>& added) {
    PartitionServersIntoTemps(removed, REMOVED);
    PartitionServersIntoTemps(added, ADDED);
    for (auto& sub : _subs) {
        if (!sub->tmp[REMOVED].empty() || !sub->tmp[ADDED].empty()) {
            sub->lb()->UpdateServersInBatch(sub->tmp[REMOVED], sub->tmp[ADDED]);
        }
    }
}

int PartitionChannelBase::Weight() {
    int weight = INT_MAX;
    for (auto& sub : _subs) {
        weight = std::min(weight, sub->Weight());
    }
    return weight;
}

int PartitionChannelBase::SumWeight() {
    int sum = 0;
    for (auto& sub : _subs) {
        sum += sub->Weight();
    }
    return sum;
}

bool PartitionChannelBase::Empty() { return SumWeight() == 0; }

void PartitionChannelBase::OnAddedServers(const std::vector<ServerId>& servers) {
    AddServersInBatch(servers);
}

void PartitionChannelBase::OnRemovedServers(const std::vector<ServerId>& servers) {
    RemoveServersInBatch(servers);
}

// ----------------------------------------------------------------------- PartitionChannel

PartitionChannel::PartitionChannel() {}

PartitionChannel::~PartitionChannel() {
    if (_nsthread_ptr != nullptr && _pchan != nullptr) {
        _nsthread_ptr->RemoveWatcher(_pchan.get());
    }
    _nsthread_ptr.reset();
    _pchan.reset();
    _parser.reset();
}

int PartitionChannel::Init(int num_partition_kinds, PartitionParser* partition_parser,
                           const char* ns_url, const char* load_balancer_name,
                           const PartitionChannelOptions* options) {
    GlobalInitializeOrDie();
    if (num_partition_kinds == 0) {
        LOG(ERROR) << "Parameter[num_partition_kinds] must be positive";
        return -1;
    }
    if (partition_parser == nullptr) {
        LOG(ERROR) << "Parameter[partition_parser] must be non-NULL";
        return -1;
    }
    if (ns_url != nullptr) {
        if (GetPartitionsNamingThread(ns_url, options, &_nsthread_ptr) != 0) {
            return -1;
        }
    }
    _pchan.reset(new (std::nothrow) PartitionChannelBase);
    if (_pchan == nullptr) {
        LOG(ERROR) << "Fail to new PartitionChannelBase";
        return -1;
    }
    if (_pchan->Init(num_partition_kinds, partition_parser, load_balancer_name, options) != 0) {
        LOG(ERROR) << "Fail to init PartitionChannelBase";
        return -1;
    }
    if (_nsthread_ptr != nullptr &&
        _nsthread_ptr->AddWatcher(_pchan.get(),
                                  options != nullptr ? options->ns_filter : nullptr) != 0) {
        LOG(ERROR) << "Fail to add PartitionChannelBase as watcher";
        return -1;
    }
    _parser.reset(partition_parser);
    return 0;
}

void PartitionChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                  google::protobuf::RpcController* controller,
                                  const google::protobuf::Message* request,
                                  google::protobuf::Message* response,
                                  google::protobuf::Closure* done) {
    if (_parser == nullptr) {
        static_cast<Controller*>(controller)
            ->SetFailed(EINVAL, "PartitionChannel=%p is not initialized yet", this);
        if (done != nullptr) {
            done->Run();
        }
        return;
    }
    _pchan->CallMethod(method, controller, request, response, done);
}

Channel* PartitionChannel::partition(int i) {
    return _parser != nullptr ? _pchan->partition(i) : nullptr;
}

int PartitionChannel::partition_count() const {
    return _parser != nullptr ? _pchan->partition_count() : 0;
}

int PartitionChannel::Weight() { return _parser != nullptr ? _pchan->Weight() : 0; }

int PartitionChannel::SumWeight() { return _parser != nullptr ? _pchan->SumWeight() : 0; }

bool PartitionChannel::Empty() { return _parser != nullptr ? _pchan->Empty() : true; }

int PartitionChannel::CheckHealth() { return _parser != nullptr ? _pchan->CheckHealth() : -1; }

void PartitionChannel::Describe(std::ostream& os, const DescribeOptions& options) const {
    os << "{PartitionChannel pchan=";
    if (_pchan != nullptr) {
        _pchan->Describe(os, options);
    } else {
        os << "NULL";
    }
    os << '}';
}

void PartitionChannel::UpdateServersInBatch(const std::vector<ServerId>& removed,
                                            const std::vector<ServerId>& added) {
    if (_parser == nullptr) {
        LOG(ERROR) << "pchan is null";
        return;
    }
    _pchan->UpdateServersInBatch(removed, added);
}

// ---------------------------------------------------------------- DynamicPartitionChannel

// Splits every server change by partitioning scheme and keeps one partition channel per scheme in
// the selective channel. Its callbacks run on the naming-service thread one change at a time, so
// the map and the scratch lists need no lock of their own.
class DynamicPartitionChannel::Partitioner : public NamingServiceWatcher {
public:
    // The selective channel and the parser are not owned and must outlive this object.
    Partitioner(SelectiveChannel* schan, PartitionParser* parser, const char* load_balancer_name,
                const PartitionChannelOptions* options)
        : _schan(schan), _parser(parser),
          _load_balancer_name(load_balancer_name != nullptr ? load_balancer_name : "") {
        if (options != nullptr) {
            _options = *options;
        }
    }

    void OnAddedServers(const std::vector<ServerId>& servers) override;
    void OnRemovedServers(const std::vector<ServerId>& servers) override;

private:
    // One scheme: owned by the selective channel once added there; the map only points to it.
    class SubPartitionChannel : public PartitionChannelBase {
    public:
        // Servers added minus servers removed, as the batch operations counted them.
        int num_servers = 0;
        SelectiveChannel::ChannelHandle handle = INVALID_SOCKET_ID;
        // This scheme's servers in the change being applied.
        std::vector<ServerId> tmp;
    };

    // Splits `servers` into the schemes' tmp lists, making the schemes that are missing; bad tags
    // and schemes that cannot be made are logged and their servers left out.
    void PartitionServersIntoTemps(const std::vector<ServerId>& servers);
    // The new scheme of `num_partition_kinds`, added to the selection; null (logged) on failure.
    SubPartitionChannel* CreateScheme(int num_partition_kinds);

    std::map<int, SubPartitionChannel*> _part_chan_map;
    SelectiveChannel* _schan;
    PartitionParser* _parser;
    std::string _load_balancer_name;
    PartitionChannelOptions _options;
};

DynamicPartitionChannel::Partitioner::SubPartitionChannel*
DynamicPartitionChannel::Partitioner::CreateScheme(int num_partition_kinds) {
    std::unique_ptr<SubPartitionChannel> scheme(new (std::nothrow) SubPartitionChannel);
    if (scheme == nullptr) {
        LOG(ERROR) << "Fail to new SubPartitionChannel";
        return nullptr;
    }
    if (scheme->Init(num_partition_kinds, _parser, _load_balancer_name.c_str(), &_options) != 0) {
        LOG(ERROR) << "Fail to init SubPartitionChannel=#" << num_partition_kinds;
        return nullptr;
    }
    if (_schan->AddChannel(scheme.get(), &scheme->handle) != 0) {
        LOG(ERROR) << "Fail to add SubPartitionChannel=#" << num_partition_kinds;
        return nullptr;
    }
    VLOG(99) << "Added partition=" << num_partition_kinds;
    return scheme.release();
}

void DynamicPartitionChannel::Partitioner::PartitionServersIntoTemps(
    const std::vector<ServerId>& servers) {
    for (auto& entry : _part_chan_map) {
        entry.second->tmp.clear();
    }
    for (const ServerId& server : servers) {
        Partition partition;
        if (!_parser->ParseFromTag(server.tag, &partition)) {
            LOG(ERROR) << "Fail to parse " << server.tag;
            continue;
        }
        if (partition.num_partition_kinds < 1) {
            LOG(ERROR) << "Invalid num_partition_kinds=" << partition.num_partition_kinds
                       << " in tag=`" << server.tag << "'";
            continue;
        }
        if (partition.index < 0 || partition.index >= partition.num_partition_kinds) {
            LOG(ERROR) << "Invalid index=" << partition.index << " in tag=`" << server.tag << "'";
            continue;
        }
        SubPartitionChannel* scheme = nullptr;
        auto it = _part_chan_map.find(partition.num_partition_kinds);
        if (it != _part_chan_map.end()) {
            scheme = it->second;
        } else {
            scheme = CreateScheme(partition.num_partition_kinds);
            if (scheme == nullptr) {
                continue;
            }
            _part_chan_map.emplace(partition.num_partition_kinds, scheme);
        }
        if (scheme->partition_count() != partition.num_partition_kinds) {
            LOG(FATAL) << "Check failed: partition_count=" << scheme->partition_count()
                       << " of scheme " << partition.num_partition_kinds;
        }
        if (scheme->tmp.capacity() == 0) {
            scheme->tmp.reserve(16);
        }
        scheme->tmp.push_back(server);
    }
}

void DynamicPartitionChannel::Partitioner::OnAddedServers(const std::vector<ServerId>& servers) {
    PartitionServersIntoTemps(servers);
    for (auto& entry : _part_chan_map) {
        SubPartitionChannel* scheme = entry.second;
        if (scheme->tmp.empty()) {
            continue;
        }
        const size_t added = scheme->AddServersInBatch(scheme->tmp);
        scheme->num_servers += static_cast<int>(added);
        VLOG(99) << "Added " << added << " servers to partition=" << entry.first;
    }
}

void DynamicPartitionChannel::Partitioner::OnRemovedServers(
    const std::vector<ServerId>& servers) {
    PartitionServersIntoTemps(servers);
    std::vector<int> emptied;
    for (auto& entry : _part_chan_map) {
        SubPartitionChannel* scheme = entry.second;
        if (scheme->tmp.empty()) {
            continue;
        }
        const size_t removed = scheme->RemoveServersInBatch(scheme->tmp);
        scheme->num_servers -= static_cast<int>(removed);
        VLOG(99) << "Removed " << removed << " servers from partition=" << entry.first;
        if (scheme->num_servers <= 0) {
            LOG_IF(FATAL, scheme->num_servers != 0)
                << "Check failed: num_servers=" << scheme->num_servers << " of partition="
                << entry.first;
            // The selective channel deletes the scheme once no call uses it.
            _schan->RemoveAndDestroyChannel(scheme->handle);
            VLOG(99) << "Removed partition=" << entry.first;
            emptied.push_back(entry.first);
        }
    }
    for (const int key : emptied) {
        if (_part_chan_map.erase(key) != 1) {
            LOG(FATAL) << "Check failed: 1 == _part_chan_map.erase(" << key << ")";
        }
    }
}

DynamicPartitionChannel::DynamicPartitionChannel() {}

DynamicPartitionChannel::~DynamicPartitionChannel() {
    if (_nsthread_ptr != nullptr && _partitioner != nullptr) {
        _nsthread_ptr->RemoveWatcher(_partitioner.get());
    }
    _nsthread_ptr.reset();
    _partitioner.reset();
    _parser.reset();
    // The selective channel member goes last and takes the remaining schemes with it.
}

int DynamicPartitionChannel::Init(PartitionParser* partition_parser, const char* ns_url,
                                  const char* load_balancer_name,
                                  const PartitionChannelOptions* options) {
    GlobalInitializeOrDie();
    if (partition_parser == nullptr) {
        LOG(ERROR) << "Parameter[partition_parser] must be non-NULL";
        return -1;
    }
    if (GetPartitionsNamingThread(ns_url, options, &_nsthread_ptr) != 0) {
        return -1;
    }
    int rc;
    if (options != nullptr) {
        ChannelOptions schan_options = *options;
        // The scheme is chosen once per call: a backup try would pick a scheme again.
        schan_options.backup_request_ms = -1;
        rc = _schan.Init("_dynpart", &schan_options);
    } else {
        rc = _schan.Init("_dynpart", nullptr);
    }
    if (rc != 0) {
        LOG(ERROR) << "Fail to init _schan";
        return -1;
    }
    _partitioner.reset(new (std::nothrow) Partitioner(&_schan, partition_parser,
                                                       load_balancer_name, options));
    if (_partitioner == nullptr) {
        LOG(ERROR) << "Fail to new Partitioner";
        return -1;
    }
    if (_nsthread_ptr->AddWatcher(_partitioner.get(),
                                  options != nullptr ? options->ns_filter : nullptr) != 0) {
        LOG(ERROR) << "Fail to add Partitioner as watcher";
        return -1;
    }
    _parser.reset(partition_parser);
    return 0;
}

void DynamicPartitionChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                         google::protobuf::RpcController* controller,
                                         const google::protobuf::Message* request,
                                         google::protobuf::Message* response,
                                         google::protobuf::Closure* done) {
    _schan.CallMethod(method, controller, request, response, done);
}

int DynamicPartitionChannel::Weight() { return -1; }

int DynamicPartitionChannel::CheckHealth() { return _schan.CheckHealth(); }

}  // namespace rpc
}  // namespace zelno
