#include "zelno-rpc/policy/locality_aware_load_balancer.h"

#include <errno.h>

#include <algorithm>
#include <new>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/socket.h"

DEFINE_int64(min_weight, 1000, "Minimum weight of a node in LALB");
DEFINE_double(punish_inflight_ratio, 1.5,
              "Decrease weight proportionally if average latency of the inflight requests exeeds "
              "average latency of the node times this ratio");
DEFINE_double(punish_error_ratio, 1.2, "Multiply latencies caused by errors with this ratio");

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// The removal protocol tells its two passes apart by a live weight being non-zero, so a floor of
// 0 or less would let a live server look removed.
bool ValidateMinWeight(const char* flag_name, int64_t value) {
    if (value <= 0) {
        LOG(ERROR) << "Invalid value for --" << flag_name << ": " << value
                   << " (must be at least 1)";
        return false;
    }
    return true;
}
const bool min_weight_validator_registered =
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_min_weight, ValidateMinWeight);

const size_t kNoIndex = static_cast<size_t>(-1);
const int kMaxVisits = 10000;

}  // namespace

const int64_t LocalityAwareLoadBalancer::kWeightUnit;

// ------------------------------------------------------------------------------------ Weight

LocalityAwareLoadBalancer::Weight::Weight(int64_t initial_weight)
    : _weight(initial_weight),
      _base_weight(initial_weight),
      _begin_time_sum(0),
      _begin_time_count(0),
      _old_diff_sum(0),
      _old_index(kNoIndex),
      _old_weight(0),
      _avg_latency(0),
      _q_start(0),
      _q_count(0) {}

void LocalityAwareLoadBalancer::Weight::Push(const TimeInfo& sample) {
    if (_q_count == kQueueCapacity) {
        _time_q[_q_start] = sample;
        _q_start = (_q_start + 1) % kQueueCapacity;
        return;
    }
    _time_q[(_q_start + _q_count) % kQueueCapacity] = sample;
    ++_q_count;
}

int64_t LocalityAwareLoadBalancer::Weight::Recalculate(size_t index, int64_t now_us) {
    int64_t weight = _base_weight;
    if (_begin_time_count > 0) {
        const int64_t delay = now_us - _begin_time_sum / _begin_time_count;
        const int64_t punish =
            static_cast<int64_t>(static_cast<double>(_avg_latency) * FLAGS_punish_inflight_ratio);
        if (delay >= punish && _avg_latency > 0 && delay > 0) {
            weight = weight * punish / delay;
        }
    }
    weight = std::max(weight, static_cast<int64_t>(FLAGS_min_weight));
    const int64_t diff = weight - _weight.load(std::memory_order_relaxed);
    _weight.store(weight, std::memory_order_relaxed);
    if (index == _old_index && diff != 0) {
        _old_diff_sum += diff;
    }
    return diff;
}

int64_t LocalityAwareLoadBalancer::Weight::Update(const CallInfo& info, size_t index) {
    const int64_t end_us = base::gettimeofday_us();
    const int64_t latency = end_us - info.begin_time_us;
    std::lock_guard<std::mutex> guard(_mutex);
    if (IsDisabled()) {
        return 0;
    }
    _begin_time_sum -= info.begin_time_us;
    --_begin_time_count;
    if (latency <= 0) {
        return 0;
    }
    if (info.error_code != 0) {
        const Controller* cntl = info.controller;
        const int max_retry = cntl->max_retry();
        const int retry = cntl->retried_count();
        const int64_t timeout_us = static_cast<int64_t>(cntl->timeout_ms()) * 1000;
        const int64_t heavier =
            static_cast<int64_t>(static_cast<double>(latency) * FLAGS_punish_error_ratio);
        int64_t err;
        if (timeout_us <= 0) {
            // A call without a deadline has no timeout to charge; its measured latency, made
            // heavier, stands in so that the sum never goes down.
            err = heavier;
        } else if (max_retry <= 0) {
            err = timeout_us;
        } else {
            err = (retry * timeout_us + (max_retry - retry) * heavier) / max_retry;
        }
        err = std::max<int64_t>(err, 1);
        if (_q_count > 0) {
            TimeInfo& newest = _time_q[(_q_start + _q_count - 1) % kQueueCapacity];
            newest.latency_sum += err;
            newest.end_time_us = end_us;
        } else {
            Push(TimeInfo{std::max(timeout_us, err), end_us});
        }
    } else {
        const int64_t previous = _q_count > 0 ? Newest().latency_sum : 0;
        Push(TimeInfo{latency + previous, end_us});
    }
    const size_t n = _q_count;
    int64_t scaled;
    int64_t average;
    if (Oldest().end_time_us < end_us) {
        const int64_t span = end_us - Oldest().end_time_us;
        scaled = kWeightUnit;
        if (n == kQueueCapacity || span >= 1000000) {
            const uint64_t qps_scaled = static_cast<uint64_t>(n - 1) * 1000000ULL *
                                        static_cast<uint64_t>(kWeightUnit) /
                                        static_cast<uint64_t>(span);
            scaled = std::max<int64_t>(kWeightUnit, static_cast<int64_t>(qps_scaled));
        }
        average = (Newest().latency_sum - Oldest().latency_sum) / static_cast<int64_t>(n - 1);
    } else if (n == 1) {
        average = Oldest().latency_sum;
        scaled = kWeightUnit;
    } else {
        return 0;
    }
    _avg_latency = average;
    if (average <= 0) {
        return 0;
    }
    _base_weight = scaled / average;
    return Recalculate(index, end_us);
}

int64_t LocalityAwareLoadBalancer::Weight::Admit(const SelectIn& in, size_t index,
                                                 int64_t dice_offset, bool* admitted) {
    std::lock_guard<std::mutex> guard(_mutex);
    *admitted = false;
    if (IsDisabled()) {
        return 0;
    }
    const int64_t diff = Recalculate(index, in.begin_time_us);
    if (_weight.load(std::memory_order_relaxed) >= dice_offset) {
        _begin_time_sum += in.begin_time_us;
        ++_begin_time_count;
        *admitted = true;
    }
    return diff;
}

int64_t LocalityAwareLoadBalancer::Weight::Demote(size_t index, int64_t average) {
    std::lock_guard<std::mutex> guard(_mutex);
    if (average >= _base_weight) {
        return 0;
    }
    _base_weight = average;
    return Recalculate(index, 0);
}

int64_t LocalityAwareLoadBalancer::Weight::Disable() {
    std::lock_guard<std::mutex> guard(_mutex);
    const int64_t saved = _weight.load(std::memory_order_relaxed);
    _base_weight = 0;
    _weight.store(0, std::memory_order_relaxed);
    return saved;
}

int64_t LocalityAwareLoadBalancer::Weight::MarkOld(size_t index) {
    std::lock_guard<std::mutex> guard(_mutex);
    const int64_t saved = _weight.load(std::memory_order_relaxed);
    _old_index = index;
    _old_diff_sum = 0;
    _old_weight = saved;
    return saved;
}

std::pair<int64_t, int64_t> LocalityAwareLoadBalancer::Weight::ClearOld() {
    std::lock_guard<std::mutex> guard(_mutex);
    const std::pair<int64_t, int64_t> result(_old_weight, _old_diff_sum);
    _old_diff_sum = 0;
    _old_index = kNoIndex;
    _old_weight = 0;
    return result;
}

void LocalityAwareLoadBalancer::Weight::Describe(std::ostream& os, int64_t now_us) {
    std::unique_lock<std::mutex> guard(_mutex);
    const int64_t weight = _weight.load(std::memory_order_relaxed);
    const int64_t base_weight = _base_weight;
    const int64_t begin_time_sum = _begin_time_sum;
    const int begin_time_count = _begin_time_count;
    const int64_t avg_latency = _avg_latency;
    const size_t n = _q_count;
    const int64_t oldest_end = n > 0 ? Oldest().end_time_us : 0;
    guard.unlock();
    os << "weight=" << weight;
    if (base_weight != weight) {
        os << "(base=" << base_weight << ')';
    }
    if (begin_time_count != 0) {
        os << " inflight_delay=" << now_us - begin_time_sum / begin_time_count
           << "(count=" << begin_time_count << ')';
    } else {
        os << " inflight_delay=0";
    }
    os << " avg_latency=" << avg_latency << " expected_qps=";
    if (n > 1 && now_us > oldest_end) {
        const size_t samples = n == kQueueCapacity ? n - 1 : n;
        os << static_cast<double>(samples) * 1000000.0 / static_cast<double>(now_us - oldest_end);
    } else {
        os << 0;
    }
}

// ----------------------------------------------------------------------------------- Servers

LocalityAwareLoadBalancer::Servers::Servers() {
    CHECK_EQ(0, server_map.init(1024, 70));
}

void LocalityAwareLoadBalancer::Servers::PropagateDiff(int64_t diff, size_t index) const {
    while (index != 0) {
        const size_t parent = (index - 1) >> 1;
        if ((index & 1) != 0) {
            weight_tree[parent].left->fetch_add(diff, std::memory_order_relaxed);
        }
        index = parent;
    }
}

// -------------------------------------------------------------------------------- the balancer

LocalityAwareLoadBalancer::LocalityAwareLoadBalancer()
    : LoadBalancer("LocalityAware"), _total(0) {}

LocalityAwareLoadBalancer::~LocalityAwareLoadBalancer() {
    _db_servers.ModifyWithForeground(RemoveAll);
}

void LocalityAwareLoadBalancer::ApplyChange(const Servers& servers, int64_t diff, size_t index) {
    if (diff != 0) {
        servers.PropagateDiff(diff, index);
        _total.fetch_add(diff, std::memory_order_relaxed);
    }
}

bool LocalityAwareLoadBalancer::Add(Servers& bg, const Servers& fg, SocketId id,
                                    LocalityAwareLoadBalancer* lb) {
    if (bg.weight_tree.capacity() < 128) {
        bg.weight_tree.reserve(128);
    }
    if (bg.server_map.seek(id) != nullptr) {
        return false;
    }
    const size_t* fg_index = fg.server_map.seek(id);
    if (fg_index != nullptr) {
        bg.server_map[id] = bg.weight_tree.size();
        bg.weight_tree.push_back(fg.weight_tree[*fg_index]);
        return true;
    }
    const size_t index = bg.weight_tree.size();
    const int64_t initial =
        index == 0 ? kWeightUnit
                   : lb->_total.load(std::memory_order_relaxed) / static_cast<int64_t>(index);
    bg.server_map[id] = index;
    lb->_left_weights.emplace_back(0);
    bg.weight_tree.push_back(ServerInfo{id, &lb->_left_weights.back(), new Weight(initial)});
    lb->ApplyChange(bg, initial, index);
    return true;
}

size_t LocalityAwareLoadBalancer::BatchAdd(Servers& bg, const Servers& fg,
                                           const std::vector<SocketId>& ids,
                                           LocalityAwareLoadBalancer* lb) {
    size_t count = 0;
    for (const SocketId id : ids) {
        count += Add(bg, fg, id, lb) ? 1 : 0;
    }
    return count;
}

bool LocalityAwareLoadBalancer::Remove(Servers& bg, SocketId id, LocalityAwareLoadBalancer* lb) {
    size_t index;
    if (bg.server_map.erase(id, &index) == 0) {
        return false;
    }
    Weight* weight = bg.weight_tree[index].weight;
    const int64_t removed = weight->Disable();
    const size_t last = bg.weight_tree.size() - 1;
    if (index == last) {
        bg.weight_tree.pop_back();
        if (removed != 0) {
            lb->ApplyChange(bg, -removed, index);
        } else {
            delete weight;
            lb->_left_weights.pop_back();
        }
        return true;
    }
    bg.weight_tree[index].server_id = bg.weight_tree[last].server_id;
    bg.weight_tree[index].weight = bg.weight_tree[last].weight;
    bg.server_map[bg.weight_tree[index].server_id] = index;
    bg.weight_tree.pop_back();
    Weight* moved = bg.weight_tree[index].weight;
    if (removed != 0) {
        // The old foreground still reaches the moved server at `last`: record what changes there
        // until the second pass moves it over.
        const int64_t add = moved->MarkOld(last);
        lb->ApplyChange(bg, add - removed, index);
    } else {
        const std::pair<int64_t, int64_t> old = moved->ClearOld();
        if (old.second != 0) {
            bg.PropagateDiff(old.second, index);
        }
        if (old.first + old.second != 0) {
            bg.PropagateDiff(-(old.first + old.second), last);
        }
        lb->_total.fetch_sub(old.first, std::memory_order_relaxed);
        delete weight;
        lb->_left_weights.pop_back();
    }
    return true;
}

bool LocalityAwareLoadBalancer::RemoveAll(Servers& bg, const Servers& fg) {
    bg.server_map.clear();
    if (!fg.weight_tree.empty()) {
        for (const ServerInfo& info : bg.weight_tree) {
            delete info.weight;
        }
    }
    bg.weight_tree.clear();
    return true;
}

bool LocalityAwareLoadBalancer::AddServer(const ServerId& server) {
    if (!_id_mapper.AddServer(server)) {
        return false;
    }
    VLOG(99) << "LALB: added " << server.id
             << (server.tag.empty() ? "" : "(tag=" + server.tag + ")");
    return _db_servers.ModifyWithForeground(Add, server.id, this) != 0;
}

bool LocalityAwareLoadBalancer::RemoveServer(const ServerId& server) {
    if (!_id_mapper.RemoveServer(server)) {
        return false;
    }
    VLOG(99) << "LALB: removed " << server.id
             << (server.tag.empty() ? "" : "(tag=" + server.tag + ")");
    return _db_servers.Modify(Remove, server.id, this) != 0;
}

size_t LocalityAwareLoadBalancer::AddServersInBatch(const std::vector<ServerId>& servers) {
    const std::vector<SocketId> ids = _id_mapper.AddServers(servers);
    VLOG(99) << "LALB: added " << ids.size();
    return ids.empty() ? 0 : _db_servers.ModifyWithForeground(BatchAdd, ids, this);
}

size_t LocalityAwareLoadBalancer::RemoveServersInBatch(const std::vector<ServerId>& servers) {
    const std::vector<SocketId> ids = _id_mapper.RemoveServers(servers);
    VLOG(99) << "LALB: removed " << ids.size();
    size_t count = 0;
    for (const SocketId id : ids) {
        count += _db_servers.Modify(Remove, id, this) != 0 ? 1 : 0;
    }
    return count;
}

int LocalityAwareLoadBalancer::SelectServer(const SelectIn& in, SelectOut* out) {
    base::DoublyBufferedData<Servers>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return ENOMEM;
    }
    const std::vector<ServerInfo>& tree = servers->weight_tree;
    const size_t n = tree.size();
    if (n == 0) {
        return ENODATA;
    }
    int64_t total = _total.load(std::memory_order_relaxed);
    if (total <= 0) {
        return EHOSTDOWN;
    }
    int64_t dice = static_cast<int64_t>(base::fast_rand_less_than(static_cast<uint64_t>(total)));
    size_t index = 0;
    size_t ntry = 0;
    int visits = 1;
    for (;;) {
        bool restart = false;
        const int64_t left = tree[index].left->load(std::memory_order_relaxed);
        if (dice < left) {
            index = index * 2 + 1;
            restart = index >= n;
        } else {
            Weight* weight = tree[index].weight;
            const int64_t self = weight->volatile_value();
            if (dice >= left + self) {
                dice -= left + self;
                index = index * 2 + 2;
                restart = index >= n;
            } else {
                const SocketId id = tree[index].server_id;
                if (IsServerUsable(id, out->ptr)) {
                    ++ntry;
                    if (ntry != n && ExcludedServers::IsExcluded(in.excluded, id)) {
                        restart = true;
                    } else if (!in.changable_weights) {
                        return 0;
                    } else {
                        bool admitted = false;
                        const int64_t diff = weight->Admit(in, index, dice - left, &admitted);
                        ApplyChange(*servers, diff, index);
                        if (admitted) {
                            out->need_feedback = true;
                            return 0;
                        }
                        if (ntry >= n) {
                            return EHOSTDOWN;
                        }
                        restart = true;
                    }
                } else if (!in.changable_weights) {
                    if (++ntry >= n) {
                        return EHOSTDOWN;
                    }
                    restart = true;
                } else {
                    const int64_t diff = weight->Demote(
                        index, static_cast<int64_t>(static_cast<uint64_t>(total) / n));
                    ApplyChange(*servers, diff, index);
                    if (dice >= left + self + diff && index * 2 + 2 < n) {
                        // The shrunken range hands its share to the right subtree.
                        dice -= left + self + diff;
                        index = index * 2 + 2;
                    } else {
                        if (++ntry >= n) {
                            return EHOSTDOWN;
                        }
                        restart = true;
                    }
                }
            }
        }
        if (++visits > kMaxVisits) {
            LOG(ERROR) << "A selection runs too long!";
            return EHOSTDOWN;
        }
        if (restart) {
            total = _total.load(std::memory_order_relaxed);
            if (total <= 0) {
                return EHOSTDOWN;
            }
            dice = static_cast<int64_t>(base::fast_rand_less_than(static_cast<uint64_t>(total)));
            index = 0;
        }
    }
}

void LocalityAwareLoadBalancer::Feedback(const CallInfo& info) {
    base::DoublyBufferedData<Servers>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return;
    }
    const size_t* index = servers->server_map.seek(info.server_id);
    if (index == nullptr) {
        return;
    }
    const int64_t diff = servers->weight_tree[*index].weight->Update(info, *index);
    ApplyChange(*servers, diff, *index);
}

int64_t LocalityAwareLoadBalancer::WeightOf(SocketId id) {
    base::DoublyBufferedData<Servers>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return -1;
    }
    const size_t* index = servers->server_map.seek(id);
    return index == nullptr ? -1 : servers->weight_tree[*index].weight->volatile_value();
}

LoadBalancer* LocalityAwareLoadBalancer::New() const {
    return new (std::nothrow) LocalityAwareLoadBalancer;
}

void LocalityAwareLoadBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    if (!options.verbose) {
        os << "la";
        return;
    }
    os << "{LocalityAware total=" << total();
    if (options.verbose_level > 4) {
        os << " servers=";
        base::DoublyBufferedData<Servers>::ScopedPtr servers;
        if (_db_servers.Read(&servers) != 0) {
            os << "fail_to_read_db_servers";
        } else {
            const int64_t now_us = base::gettimeofday_us();
            os << '[';
            for (size_t i = 0; i < servers->weight_tree.size(); ++i) {
                const ServerInfo& info = servers->weight_tree[i];
                if (i != 0) {
                    os << '\n';
                }
                os << "{ServerInfo";
                PrintVerbose(os, info.server_id);
                os << " left=" << info.left->load(std::memory_order_relaxed) << ' ';
                info.weight->Describe(os, now_us);
                os << '}';
            }
            os << ']';
        }
    }
    os << '}';
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
