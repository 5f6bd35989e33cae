#include "zelno-rpc/policy/locality_aware_load_balancer.h"

#include <errno.h>

#include <algorithm>
#include <limits>
#include <new>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "zelno-rpc/context.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/socket.h"

DEFINE_int64(min_weight, 1000, "Minimum weight of a node in LALB");
DEFINE_double(punish_inflight_ratio, 1.5,
              "Decrease weight proportionally if average latency of the inflight requests exeeds "
              "average latency of the node times this ratio");
DEFINE_double(punish_error_ratio, 1.2, "Multiply latencies caused by errors with this ratio");
// Defined with the "la_plus" variant, whose rules this file carries.
DECLARE_int64(laplus_rpc_timedout_punishment_percent);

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

LocalityAwareLoadBalancer::Weight::Weight(int64_t initial_weight, bool plus,
                                          int32_t queue_capacity, double weight_ratio)
    : _weight(initial_weight),
      _base_weight(initial_weight),
      _begin_time_sum(0),
      _begin_time_count(0),
      _old_diff_sum(0),
      _old_index(kNoIndex),
      _old_weight(0),
      _avg_latency(0),
      _q_start(0),
      _q_count(0),
      _time_q(queue_capacity > 0 ? static_cast<size_t>(queue_capacity) : kQueueCapacity),
      _plus(plus),
      _weight_ratio(weight_ratio) {}

void LocalityAwareLoadBalancer::Weight::Push(const TimeInfo& sample) {
    const size_t capacity = _time_q.size();
    if (_q_count == capacity) {
        _time_q[_q_start] = sample;
        _q_start = (_q_start + 1) % capacity;
        return;
    }
    _time_q[(_q_start + _q_count) % capacity] = sample;
    ++_q_count;
}

void LocalityAwareLoadBalancer::Weight::SetBound(const Bound* bound) {
    if (bound != nullptr) {
        _bound = *bound;
    }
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
    const int64_t current = _weight.load(std::memory_order_relaxed);
    if (_plus) {
        if (!_bound.minimal_mode) {
            const int64_t up = static_cast<int64_t>(static_cast<double>(_bound.up_avg_weight) *
                                                    _bound.up_bound_ratio);
            if (up > 0 && weight > up) {
                weight = up;
            }
        } else if (weight >= _bound.max_weight && weight > current) {
            // Never raised to or past the ceiling, and not clipped to it either.
            return 0;
        }
    }
    const int64_t diff = weight - current;
    _weight.store(weight, std::memory_order_relaxed);
    if (index == _old_index && diff != 0) {
        _old_diff_sum += diff;
    }
    return diff;
}

int64_t LocalityAwareLoadBalancer::Weight::Update(const CallInfo& info, size_t index,
                                                  int64_t percent, const Bound* bound) {
    const int64_t end_us = base::gettimeofday_us();
    int64_t latency = end_us - info.begin_time_us;
    const Controller* cntl = info.controller;
    const int64_t timeout_us = static_cast<int64_t>(cntl->timeout_ms()) * 1000;
    int64_t err = 0;
    if (_plus) {
        err = timeout_us > 0 ? cntl->timeout_ms() * percent * 10 : latency;
        if (_weight_ratio > 1.0) {
            latency = static_cast<int64_t>(static_cast<double>(latency) * _weight_ratio);
            err = static_cast<int64_t>(static_cast<double>(err) * _weight_ratio);
        }
    }
    std::lock_guard<std::mutex> guard(_mutex);
    if (IsDisabled()) {
        return 0;
    }
    SetBound(bound);
    _begin_time_sum -= info.begin_time_us;
    --_begin_time_count;
    if (latency <= 0) {
        return 0;
    }
    bool failed = info.error_code != 0;
    if (_plus) {
        if (info.error_code == ECANCELED) {
            return 0;
        }
        failed = failed || cntl->load_balancer_code() != 0;
    } else if (failed) {
        const int max_retry = cntl->max_retry();
        const int retry = cntl->retried_count();
        const int64_t heavier =
            static_cast<int64_t>(static_cast<double>(latency) * FLAGS_punish_error_ratio);
        if (timeout_us <= 0) {
            // A call without a deadline has no timeout to charge; its measured latency, made
            // heavier, stands in so that the sum never goes down.
            err = heavier;
        } else if (max_retry <= 0) {
            err = timeout_us;
        } else {
            err = (retry * timeout_us + (max_retry - retry) * heavier) / max_retry;
        }
    }
    if (failed) {
        err = std::max<int64_t>(err, 1);
        if (_q_count > 0) {
            TimeInfo& newest = Newest();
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
        if (n == _time_q.size() || span >= 1000000) {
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
    if (_plus) {
        _base_weight = std::max(_base_weight, static_cast<int64_t>(FLAGS_min_weight));
    }
    return Recalculate(index, end_us);
}

int64_t LocalityAwareLoadBalancer::Weight::Admit(const SelectIn& in, size_t index,
                                                 int64_t dice_offset, const Bound* bound,
                                                 bool* admitted) {
    std::lock_guard<std::mutex> guard(_mutex);
    *admitted = false;
    if (IsDisabled()) {
        return 0;
    }
    SetBound(bound);
    const int64_t diff = Recalculate(index, in.begin_time_us);
    if (_weight.load(std::memory_order_relaxed) >= dice_offset) {
        _begin_time_sum += in.begin_time_us;
        ++_begin_time_count;
        *admitted = true;
    }
    return diff;
}

int64_t LocalityAwareLoadBalancer::Weight::Demote(size_t index, int64_t average,
                                                  const Bound* bound) {
    std::lock_guard<std::mutex> guard(_mutex);
    if (average >= _base_weight) {
        return 0;
    }
    SetBound(bound);
    _base_weight = average;
    return Recalculate(index, 0);
}

void LocalityAwareLoadBalancer::Weight::UpdateNotUsed(int64_t begin_time_us) {
    std::lock_guard<std::mutex> guard(_mutex);
    if (!IsDisabled()) {
        _begin_time_sum -= begin_time_us;
        --_begin_time_count;
    }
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
        const size_t samples = n == _time_q.size() ? n - 1 : n;
        os << static_cast<double>(samples) * 1000000.0 / static_cast<double>(now_us - oldest_end);
    } else {
        os << 0;
    }
    if (_plus) {
        os << " weight_ratio=" << _weight_ratio;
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

LocalityAwareLoadBalancer::LocalityAwareLoadBalancer(const std::string& name)
    : LoadBalancer(name), _total(0) {}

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
    bg.weight_tree.push_back(
        ServerInfo{id, &lb->_left_weights.back(),
                   new Weight(initial, lb->_plus.enabled, lb->_plus.stats_queue_size,
                              lb->_plus.weight_ratio)});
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

int LocalityAwareLoadBalancer::SelectOne(const Servers& servers, const SelectIn& in,
                                         SocketUniquePtr* ptr, bool* need_feedback,
                                         int64_t* chosen_weight, SocketId* server_id) {
    const std::vector<ServerInfo>& tree = servers.weight_tree;
    const size_t n = tree.size();
    int64_t total = _total.load(std::memory_order_relaxed);
    if (total <= 0) {
        return EHOSTDOWN;
    }
    int64_t dice = static_cast<int64_t>(base::fast_rand_less_than(static_cast<uint64_t>(total)));
    size_t index = 0;
    size_t ntry = 0;
    int visits = 1;
    Bound bound;
    const Bound* bound_ptr = nullptr;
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
                if (_plus.use_minimal_servers_percent && in.changable_weights) {
                    bound.minimal_mode = true;
                    bound.max_weight = ComputeMaxWeight(servers);
                    bound_ptr = &bound;
                }
                if (IsServerUsable(id, ptr)) {
                    ++ntry;
                    if (ntry != n && ExcludedServers::IsExcluded(in.excluded, id)) {
                        restart = true;
                    } else if (!in.changable_weights) {
                        *chosen_weight = self;
                        *server_id = id;
                        return 0;
                    } else {
                        bool admitted = false;
                        const int64_t diff =
                            weight->Admit(in, index, dice - left, bound_ptr, &admitted);
                        ApplyChange(servers, diff, index);
                        if (admitted) {
                            *need_feedback = true;
                            *chosen_weight = weight->volatile_value();
                            *server_id = id;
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
                        index, static_cast<int64_t>(static_cast<uint64_t>(total) / n), bound_ptr);
                    ApplyChange(servers, diff, index);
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

int LocalityAwareLoadBalancer::SelectServer(const SelectIn& in, SelectOut* out) {
    base::DoublyBufferedData<Servers>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return ENOMEM;
    }
    if (servers->weight_tree.empty()) {
        return ENODATA;
    }
    const ChoiceType type = _plus.enabled ? DecideChoiceType(in.controller) : ONCE;
    int64_t weight = -1;
    SocketId id = INVALID_SOCKET_ID;
    if (type == ONCE) {
        return SelectOne(*servers, in, out->ptr, &out->need_feedback, &weight, &id);
    }
    // Two independent draws; the lighter or the heavier one takes the call.
    SocketUniquePtr ptr_a;
    SocketUniquePtr ptr_b;
    bool feedback_a = false;
    bool feedback_b = false;
    int64_t weight_a = -1;
    int64_t weight_b = -1;
    SocketId id_a = INVALID_SOCKET_ID;
    SocketId id_b = INVALID_SOCKET_ID;
    const int rc_a = SelectOne(*servers, in, &ptr_a, &feedback_a, &weight_a, &id_a);
    const int rc_b = SelectOne(*servers, in, &ptr_b, &feedback_b, &weight_b, &id_b);
    if (rc_a != 0 && rc_b != 0) {
        return rc_b;
    }
    bool take_a;
    if (rc_a != 0 || rc_b != 0) {
        take_a = rc_a == 0;
    } else if (type == LOW_WEIGHT) {
        take_a = weight_a < weight_b;
    } else {
        take_a = weight_a > weight_b;
    }
    *out->ptr = std::move(take_a ? ptr_a : ptr_b);
    out->need_feedback = take_a ? feedback_a : feedback_b;
    const bool other_ok = take_a ? rc_b == 0 : rc_a == 0;
    const bool other_feedback = take_a ? feedback_b : feedback_a;
    if (other_ok && other_feedback) {
        const size_t* index = servers->server_map.seek(take_a ? id_b : id_a);
        if (index != nullptr) {
            servers->weight_tree[*index].weight->UpdateNotUsed(in.begin_time_us);
        }
    }
    return 0;
}

void LocalityAwareLoadBalancer::Feedback(const CallInfo& info) {
    const int64_t percent = _plus.enabled ? PunishmentPercent(info) : 0;
    base::DoublyBufferedData<Servers>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return;
    }
    const size_t* index = servers->server_map.seek(info.server_id);
    if (index == nullptr) {
        return;
    }
    Bound bound;
    if (_plus.enabled) {
        if (_plus.use_minimal_servers_percent) {
            bound.minimal_mode = true;
            bound.max_weight = ComputeMaxWeight(*servers);
        } else {
            bound.up_bound_ratio = _plus.up_bound_ratio;
            if (info.error_code == 0 && info.controller->load_balancer_code() == 0 &&
                _plus.up_bound_ratio > 1.0) {
                bound.up_avg_weight = static_cast<int64_t>(
                    static_cast<uint64_t>(total()) / servers->weight_tree.size());
            }
        }
    }
    const int64_t diff = servers->weight_tree[*index].weight->Update(
        info, *index, percent, _plus.enabled ? &bound : nullptr);
    ApplyChange(*servers, diff, *index);
}

int64_t LocalityAwareLoadBalancer::ComputeMaxWeight(const Servers& servers) const {
    const size_t n = servers.weight_tree.size();
    if (n == 0) {
        return std::numeric_limits<int64_t>::max();
    }
    const double total_weight = static_cast<double>(total());
    const int64_t by_servers = static_cast<int64_t>(
        total_weight / (static_cast<double>(n) * _plus.minimal_servers_percent));
    const int64_t by_share =
        static_cast<int64_t>(total_weight * _plus.maximum_pv_percent_per_instance);
    const int64_t max_weight = std::min(by_servers, by_share);
    return max_weight == 0 ? 1 : max_weight;
}

int64_t LocalityAwareLoadBalancer::PunishmentPercent(const CallInfo& info) const {
    auto get = [this](int32_t code) -> int64_t {
        auto it = _plus.errors.find(code);
        return it != _plus.errors.end() ? it->second : 0;
    };
    const Controller* cntl = info.controller;
    if (cntl->has_http_response()) {
        const int64_t percent =
            get(const_cast<Controller*>(cntl)->http_response().status_code());
        if (percent > 0) {
            return percent;
        }
    }
    if (info.error_code != 0) {
        const int64_t percent = get(info.error_code);
        if (percent > 0) {
            return percent;
        }
        if (info.error_code == ERPCTIMEDOUT && FLAGS_laplus_rpc_timedout_punishment_percent > 0) {
            return FLAGS_laplus_rpc_timedout_punishment_percent;
        }
        return 100;
    }
    if (cntl->load_balancer_code() != 0) {
        const int64_t percent = get(cntl->load_balancer_code());
        if (percent > 0) {
            return percent;
        }
    }
    return 100;
}

LocalityAwareLoadBalancer::ChoiceType LocalityAwareLoadBalancer::DecideChoiceType(
    const Controller* controller) const {
    if (controller == nullptr || _plus.choice_key.empty()) {
        return ONCE;
    }
    const boost::intrusive_ptr<const Context> context = controller->context();
    std::string value;
    if (context == nullptr || !context->FindValue(_plus.choice_key, &value)) {
        return ONCE;
    }
    for (const Choice& choice : _plus.choices) {
        if (choice.value != value) {
            continue;
        }
        if (choice.percent >= 100) {
            return choice.choice_type;
        }
        // p draws out of 100 take the rule.
        return base::fast_rand_less_than(100) < choice.percent ? choice.choice_type : ONCE;
    }
    return ONCE;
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
        os << (_plus.enabled ? "la_plus" : "la");
        return;
    }
    os << (_plus.enabled ? "{LaPlus total=" : "{LocalityAware total=") << total();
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
