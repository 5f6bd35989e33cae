#include "zelno-rpc/policy/consistent_hashing_load_balancer.h"

#include <errno.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <unordered_set>

#include <gflags/gflags.h>
#include <rapidjson/document.h>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/socket.h"

DEFINE_int32(chash_num_replicas, 100, "default number of replicas per server in chash");

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// Node counts are divided by the replica count: a ring needs at least one point per server.
bool ValidateReplicaCount(const char*, int32_t value) { return value >= 1; }
const bool chash_num_replicas_validated =
    RegisterFlagValidatorOrDie(&FLAGS_chash_num_replicas, ValidateReplicaCount);

// When the missing-request-code warning was last written, in monotonic microseconds.
std::atomic<int64_t> g_last_request_code_warning_us(-1000000);

void WarnAboutMissingRequestCode() {
    const int64_t now_us = base::monotonic_time_us();
    int64_t last_us = g_last_request_code_warning_us.load(std::memory_order_relaxed);
    // A busy channel without request codes would otherwise log every call.
    if (now_us - last_us >= 1000000 &&
        g_last_request_code_warning_us.compare_exchange_strong(last_us, now_us,
                                                               std::memory_order_relaxed)) {
        LOG(WARNING) << "Controller.set_request_code() is required";
    }
}

size_t DecimalDigits(size_t value) { return static_cast<size_t>(log10(value)) + 1; }

}  // namespace

ConsistentHashingLoadBalancer::ConsistentHashingLoadBalancer(HashFunc hash)
    : ConsistentHashingLoadBalancer(hash, static_cast<size_t>(FLAGS_chash_num_replicas)) {}

ConsistentHashingLoadBalancer::ConsistentHashingLoadBalancer(HashFunc hash, size_t num_replicas)
    : LoadBalancer("ConsistentHashing"),
      _hash(hash),
      _num_replicas(num_replicas > 0 ? num_replicas : 1),
      _num_replicas_digits(DecimalDigits(_num_replicas)),
      _request_code_warning(true) {
    _replicas_indexs.reserve(_num_replicas);
    for (size_t i = 0; i < _num_replicas; ++i) {
        _replicas_indexs.push_back(std::to_string(i));
    }
}

void ConsistentHashingLoadBalancer::ServerIdToHashNode(const std::vector<ServerId>& servers,
                                                       std::vector<Node>* nodes) const {
    nodes->reserve(servers.size() * _num_replicas);
    std::string text;
    for (const ServerId& server : servers) {
        SocketUniquePtr socket;
        if (Socket::AddressFailedAsWell(server.id, &socket) == -1) {
            continue;
        }
        const base::EndPoint addr = socket->remote_side();
        text = base::endpoint2str(addr).c_str();
        text.push_back('-');
        const size_t prefix_size = text.size();
        text.reserve(prefix_size + _num_replicas_digits);
        for (size_t i = 0; i < _num_replicas; ++i) {
            text.resize(prefix_size);
            text.append(_replicas_indexs[i]);
            Node node;
            node.hash = _hash(text.data(), text.size());
            node.server_sock = server;
            node.server_addr = addr;
            nodes->push_back(node);
        }
    }
    std::sort(nodes->begin(), nodes->end());
}

size_t ConsistentHashingLoadBalancer::AddBatch(std::vector<Node>& bg, const std::vector<Node>& fg,
                                               const std::vector<Node>& servers,
                                               bool* executed) {
    if (*executed) {
        // The copy that was the foreground stays as it was; the next change rebuilds it.
        return fg.size() - bg.size();
    }
    *executed = true;
    bg.resize(fg.size() + servers.size());
    // Equal nodes pair up one for one between the ring and the new nodes; of a pair only the
    // ring's node stays.
    bg.resize(std::set_union(fg.begin(), fg.end(), servers.begin(), servers.end(), bg.begin()) -
              bg.begin());
    return bg.size() - fg.size();
}

size_t ConsistentHashingLoadBalancer::RemoveBatch(std::vector<Node>& bg,
                                                  const std::vector<Node>& fg,
                                                  const std::vector<ServerId>& servers,
                                                  bool* executed) {
    if (*executed) {
        return bg.size() - fg.size();
    }
    *executed = true;
    if (servers.empty()) {
        bg = fg;
        return 0;
    }
    std::unordered_set<ServerId, ServerIdHasher> id_set(servers.begin(), servers.end());
    bg.clear();
    for (const Node& node : fg) {
        if (id_set.count(node.server_sock) == 0) {
            bg.push_back(node);
        }
    }
    return fg.size() - bg.size();
}

size_t ConsistentHashingLoadBalancer::AddServersInBatch(const std::vector<ServerId>& servers) {
    std::vector<Node> nodes;
    ServerIdToHashNode(servers, &nodes);
    bool executed = false;
    const size_t added = _db_hash_ring.ModifyWithForeground(AddBatch, nodes, &executed);
    if (added % _num_replicas != 0) {
        LOG(FATAL) << "Check failed: ret % _num_replicas == 0. ";
    }
    return added / _num_replicas;
}

size_t ConsistentHashingLoadBalancer::RemoveServersInBatch(const std::vector<ServerId>& servers) {
    bool executed = false;
    const size_t removed = _db_hash_ring.ModifyWithForeground(RemoveBatch, servers, &executed);
    if (removed % _num_replicas != 0) {
        LOG(FATAL) << "Check failed: ret % _num_replicas == 0. ";
    }
    return removed / _num_replicas;
}

ssize_t ConsistentHashingLoadBalancer::UpdateServersInBatch(const std::vector<ServerId>& removed,
                                                            const std::vector<ServerId>& added) {
    std::vector<Node> nodes;
    ServerIdToHashNode(added, &nodes);
    size_t remove_size = 0;
    size_t add_size = 0;
    bool executed = false;
    _db_hash_ring.ModifyWithForeground(
        [&](std::vector<Node>& bg, const std::vector<Node>& fg) -> size_t {
            if (executed) {
                return remove_size + add_size;
            }
            executed = true;
            std::vector<Node> copy(fg);
            if (!removed.empty()) {
                bool remove_executed = false;
                remove_size = RemoveBatch(bg, copy, removed, &remove_executed);
                copy = bg;
            }
            if (!nodes.empty()) {
                bool add_executed = false;
                add_size = AddBatch(bg, copy, nodes, &add_executed);
            }
            return remove_size + add_size;
        });
    if (add_size % _num_replicas != 0) {
        LOG(FATAL) << "Check failed: add_size % _num_replicas == 0. ";
    }
    if (remove_size % _num_replicas != 0) {
        LOG(FATAL) << "Check failed: remove_size % _num_replicas == 0. ";
    }
    return static_cast<ssize_t>(add_size / _num_replicas) -
           static_cast<ssize_t>(remove_size / _num_replicas);
}

bool ConsistentHashingLoadBalancer::AddServer(const ServerId& server) {
    const size_t ret = AddServersInBatch(std::vector<ServerId>(1, server));
    if (ret != 0 && ret != 1) {
        LOG(FATAL) << "Check failed: ret == 0 || ret == 1. " << ret;
    }
    return ret != 0;
}

bool ConsistentHashingLoadBalancer::RemoveServer(const ServerId& server) {
    const size_t ret = RemoveServersInBatch(std::vector<ServerId>(1, server));
    if (ret != 0 && ret != 1) {
        LOG(FATAL) << "Check failed: ret == 0 || ret == 1. " << ret;
    }
    return ret != 0;
}

int ConsistentHashingLoadBalancer::SelectServer(const SelectIn& in, SelectOut* out) {
    uint32_t code;
    if (in.has_request_code) {
        if (in.request_code > UINT32_MAX) {
            LOG(ERROR) << "request_code must be 32-bit currently";
            return EINVAL;
        }
        code = static_cast<uint32_t>(in.request_code);
    } else {
        if (_request_code_warning) {
            WarnAboutMissingRequestCode();
        }
        code = static_cast<uint32_t>(base::fast_rand());
    }
    base::DoublyBufferedData<std::vector<Node>>::ScopedPtr ring;
    if (_db_hash_ring.Read(&ring) != 0) {
        return ENOMEM;
    }
    const size_t n = ring->size();
    if (n == 0) {
        return ENODATA;
    }
    size_t index = static_cast<size_t>(std::lower_bound(ring->begin(), ring->end(), code) -
                                       ring->begin());
    if (index == n) {
        index = 0;
    }
    for (size_t k = 1; k <= n; ++k, index = (index + 1) % n) {
        const SocketId id = (*ring)[index].server_sock.id;
        // The last attempt waives the exclusion only.
        if (k != n && ExcludedServers::IsExcluded(in.excluded, id)) {
            continue;
        }
        if (IsServerUsable(id, out->ptr)) {
            return 0;
        }
    }
    return EHOSTDOWN;
}

LoadBalancer* ConsistentHashingLoadBalancer::New() const {
    return new (std::nothrow) ConsistentHashingLoadBalancer(_hash);
}

void ConsistentHashingLoadBalancer::Destroy() { delete this; }

void ConsistentHashingLoadBalancer::GetLoads(std::map<base::EndPoint, double>* load_map) {
    load_map->clear();
    base::DoublyBufferedData<std::vector<Node>>::ScopedPtr ring;
    if (_db_hash_ring.Read(&ring) != 0 || ring->empty()) {
        return;
    }
    std::map<base::EndPoint, uint32_t> counts;
    const std::vector<Node>& nodes = *ring;
    counts[nodes.front().server_addr] +=
        nodes.front().hash + (UINT32_MAX - nodes.back().hash);
    for (size_t i = 1; i < nodes.size(); ++i) {
        counts[nodes[i].server_addr] += nodes[i].hash - nodes[i - 1].hash;
    }
    for (const auto& entry : counts) {
        (*load_map)[entry.first] = entry.second / static_cast<double>(UINT32_MAX);
    }
}

void ConsistentHashingLoadBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    if (!options.verbose) {
        os << "c_hash";
        return;
    }
    std::map<base::EndPoint, double> loads;
    GetLoads(&loads);
    os << "{ConsistentHashingLoadBalancer hash=" << GetHashName(_hash)
       << " num_replicas=" << _num_replicas << " num_hosts=" << loads.size();
    if (options.verbose_level > 4) {
        os << " hosts_load={LoadMap";
        const double n = static_cast<double>(loads.size());
        double sum = 0;
        double square_sum = 0;
        for (const auto& entry : loads) {
            os << ' ' << entry.first << '=' << entry.second;
            const double x = entry.second * n;
            sum += x;
            square_sum += x * x;
        }
        os << "} deviation=" << sqrt(n * square_sum - sum * sum) / n;
    }
    os << '}';
}

int ConsistentHashingLoadBalancer::LoadConfig(const std::string& config) {
    rapidjson::Document document;
    document.Parse(config.c_str(), config.size());
    if (document.HasParseError() || !document.IsObject()) {
        return -1;
    }
    auto chash = document.FindMember("c_hash");
    if (chash == document.MemberEnd() || !chash->value.IsObject()) {
        return 0;
    }
    auto warning = chash->value.FindMember("request_code_warning");
    if (warning != chash->value.MemberEnd() && warning->value.IsBool()) {
        _request_code_warning = warning->value.GetBool();
    }
    return 0;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
