#include "zelno-rpc/policy/failure_curve_load_balancer.h"

#include <errno.h>

#include <algorithm>
#include <new>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/socket.h"

DEFINE_bool(disable_fc_verifying, false, "disable verifying failure curve after server changes");

namespace zelno {
namespace rpc {
namespace policy {

// ---------------------------------------------------------------------------------- Segment

FailureCurveLoadBalancer::Segment::Segment(const Point& left2, const Point& right)
    : left(left2),
      k(right.error_times == left2.error_times
            ? 0.0
            : (right.select_ratio - left2.select_ratio) /
                  (static_cast<double>(right.error_times) -
                   static_cast<double>(left2.error_times))) {}

double FailureCurveLoadBalancer::RatioOf(const std::vector<Segment>& segments,
                                         uint32_t error_times) {
    const Segment* found = nullptr;
    for (const Segment& segment : segments) {
        if (segment.left.error_times > error_times) {
            break;
        }
        found = &segment;
    }
    if (found == nullptr) {
        LOG(FATAL) << "Check failed: curve segment starts from non-zero, size="
                   << segments.size();
        return 1.0;
    }
    return found->left.select_ratio +
           static_cast<double>(error_times - found->left.error_times) * found->k;
}

double FailureCurveLoadBalancer::SelectRatio(uint32_t error_times) const {
    return RatioOf(_segments, error_times);
}

// ------------------------------------------------------------------------------- ServerInfo

FailureCurveLoadBalancer::ServerInfo::ServerInfo(SocketId id, uint32_t window_size)
    : _socket_id(id), _error_history(window_size, false), _error_times(0), _next(0) {}

bool FailureCurveLoadBalancer::ServerInfo::Accept(const std::vector<Segment>& segments) {
    std::lock_guard<std::mutex> guard(_mutex);
    return base::fast_rand_double() < RatioOf(segments, _error_times);
}

void FailureCurveLoadBalancer::ServerInfo::Update(bool failed) {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_error_history.empty()) {
        return;
    }
    if (_error_history[_next]) {
        --_error_times;
    }
    if (failed) {
        ++_error_times;
    }
    _error_history[_next] = failed;
    _next = (_next + 1) % _error_history.size();
}

void FailureCurveLoadBalancer::ServerInfo::Describe(std::ostream& os) {
    std::lock_guard<std::mutex> guard(_mutex);
    os << "{ServerInfo";
    PrintVerbose(os, _socket_id);
    os << " error_count=" << _error_times << " window_size=" << _error_history.size()
       << " error_history=";
    for (size_t i = 0; i < _error_history.size(); ++i) {
        os << (_error_history[(_next + i) % _error_history.size()] ? 'F' : 's');
    }
    os << '}';
}

// ---------------------------------------------------------------------------------- Servers

FailureCurveLoadBalancer::Servers::Servers() {
    server_list.reserve(128);
    if (server_map.init(128, 70) != 0) {
        LOG(FATAL) << "Check failed: Fail to init server_map";
    }
}

// ------------------------------------------------------------------------------ the balancer

FailureCurveLoadBalancer::FailureCurveLoadBalancer()
    : LoadBalancer("FailureCurve"),
      _offset(base::fast_rand()),
      _history_window_size(0),
      _select_retry_limit(0) {
    mesh::LbConfig config;
    mesh::LbConfig::FailureCurveConfig* fc = config.mutable_fc();
    fc->set_history_window_size(20);
    mesh::LbConfig::FailureCurveConfig::Point* point = fc->add_points();
    point->set_error_times(6);
    point->set_select_ratio(0.7);
    point = fc->add_points();
    point->set_error_times(10);
    point->set_select_ratio(0.05);
    if (LoadConfig(&config) != 0) {
        LOG(FATAL) << "Check failed: Load default config failed";
    }
}

FailureCurveLoadBalancer::~FailureCurveLoadBalancer() {
    _db_servers.ModifyWithForeground([](Servers& bg, const Servers& fg) -> size_t {
        // Both copies hold the same objects: the first pass deletes, the second only clears.
        if (!fg.server_list.empty()) {
            for (ServerInfo* info : bg.server_list) {
                delete info;
            }
        }
        bg.server_list.clear();
        bg.server_map.clear();
        return 1;
    });
}

int FailureCurveLoadBalancer::LoadConfig(const mesh::LbConfig* config) {
    const mesh::LbConfig::FailureCurveConfig& fc =
        config != nullptr ? config->fc() : mesh::LbConfig::FailureCurveConfig::default_instance();
    const std::string text = config != nullptr ? config->ShortDebugString() : std::string();
    const uint32_t window = fc.history_window_size();
    if (window == 0) {
        LOG(ERROR) << "HistoryWindowSize cannot be zero: " << text;
        return -1;
    }
    std::vector<Point> points;
    for (const auto& p : fc.points()) {
        if (p.select_ratio() < 0) {
            LOG(ERROR) << "SelectRatio cannot be negative: " << text;
            return -1;
        }
        if (p.select_ratio() > 1) {
            LOG(ERROR) << "SelectRatio cannot be greater than 1: " << text;
            return -1;
        }
        if (p.error_times() > window) {
            LOG(ERROR) << "ErrorTimes cannot be greater than history window size: " << text;
            return -1;
        }
        points.push_back(Point{p.error_times(), p.select_ratio()});
    }
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        return a.error_times < b.error_times;
    });
    for (size_t i = 1; i < points.size(); ++i) {
        if (points[i].error_times == points[i - 1].error_times) {
            LOG(ERROR) << "ErrorTimes duplicated: " << text;
            return -1;
        }
    }
    if (points.empty() || points.front().error_times != 0) {
        points.insert(points.begin(), Point{0, 1.0});
    }
    if (points.back().error_times < window) {
        points.push_back(Point{window, points.back().select_ratio});
    }
    std::vector<Segment> segments;
    for (size_t i = 1; i < points.size(); ++i) {
        segments.emplace_back(points[i - 1], points[i]);
    }
    _segments.swap(segments);
    _history_window_size = window;
    _select_retry_limit = fc.select_retry_limit();
    return 0;
}

bool FailureCurveLoadBalancer::Add(Servers& bg, const Servers& fg, SocketId id,
                                   AddContext* ctx) {
    if (bg.server_map.seek(id) != nullptr) {
        return false;
    }
    std::vector<ServerInfo*>& list = bg.server_list;
    const size_t* fg_index = fg.server_map.seek(id);
    size_t position;
    if (fg_index != nullptr) {
        list.push_back(fg.server_list[*fg_index]);
        position = ctx->seq[ctx->next++];
    } else {
        list.push_back(new ServerInfo(id, ctx->lb->_history_window_size));
        position = list.size() > 2 ? base::fast_rand_less_than(list.size() - 1) : list.size() - 1;
        ctx->seq.push_back(position);
    }
    const size_t last = list.size() - 1;
    if (position != last) {
        std::swap(list[position], list[last]);
        bg.server_map[list[last]->socket_id()] = last;
    }
    bg.server_map[id] = position;
    return true;
}

size_t FailureCurveLoadBalancer::BatchAdd(Servers& bg, const Servers& fg,
                                          const std::vector<SocketId>& ids, AddContext* ctx) {
    size_t count = 0;
    for (const SocketId id : ids) {
        count += Add(bg, fg, id, ctx) ? 1 : 0;
    }
    return count;
}

bool FailureCurveLoadBalancer::Remove(Servers& bg, const Servers& fg, SocketId id) {
    size_t index;
    if (bg.server_map.erase(id, &index) == 0) {
        return false;
    }
    std::vector<ServerInfo*>& list = bg.server_list;
    ServerInfo* info = list[index];
    const size_t last = list.size() - 1;
    if (index != last) {
        list[index] = list[last];
        bg.server_map[list[index]->socket_id()] = index;
    }
    list.pop_back();
    if (fg.server_map.seek(id) == nullptr) {
        // The second copy: no reader can still see the server.
        delete info;
    }
    return true;
}

size_t FailureCurveLoadBalancer::BatchRemove(Servers& bg, const Servers& fg,
                                             const std::vector<SocketId>& ids) {
    size_t count = 0;
    for (const SocketId id : ids) {
        count += Remove(bg, fg, id) ? 1 : 0;
    }
    return count;
}

bool FailureCurveLoadBalancer::AddServer(const ServerId& server) {
    if (!_id_mapper.AddServer(server)) {
        return false;
    }
    AddContext ctx;
    ctx.lb = this;
    return _db_servers.ModifyWithForeground(Add, server.id, &ctx) != 0;
}

bool FailureCurveLoadBalancer::RemoveServer(const ServerId& server) {
    if (!_id_mapper.RemoveServer(server)) {
        return false;
    }
    return _db_servers.ModifyWithForeground(Remove, server.id) != 0;
}

size_t FailureCurveLoadBalancer::AddServersInBatch(const std::vector<ServerId>& servers) {
    const std::vector<SocketId> ids = _id_mapper.AddServers(servers);
    if (ids.empty()) {
        return 0;
    }
    AddContext ctx;
    ctx.lb = this;
    const size_t count = _db_servers.ModifyWithForeground(BatchAdd, ids, &ctx);
    Verify();
    return count;
}

size_t FailureCurveLoadBalancer::RemoveServersInBatch(const std::vector<ServerId>& servers) {
    const std::vector<SocketId> ids = _id_mapper.RemoveServers(servers);
    if (ids.empty()) {
        return 0;
    }
    const size_t count = _db_servers.ModifyWithForeground(BatchRemove, ids);
    Verify();
    return count;
}

bool FailureCurveLoadBalancer::Verify() {
    if (FLAGS_disable_fc_verifying) {
        return true;
    }
    std::vector<SocketId> exported;
    _id_mapper.ExportSocketIds(&exported);
    int pass = 0;
    bool results[2] = {true, true};
    auto check = [&](Servers& copy, const Servers& other) -> size_t {
        const int index = pass++;
        bool ok = true;
        if (copy.server_map.size() != copy.server_list.size()) {
            LOG(ERROR) << "server_map does not sync with server_list, size mismatch: "
                       << copy.server_map.size() << " vs " << copy.server_list.size();
            ok = false;
        }
        for (size_t i = 0; ok && i < copy.server_list.size(); ++i) {
            const size_t* mapped = copy.server_map.seek(copy.server_list[i]->socket_id());
            if (mapped == nullptr || *mapped != i) {
                LOG(ERROR) << "server_map does not sync with server_list, SocketId: "
                           << copy.server_list[i]->socket_id();
                ok = false;
            }
        }
        if (ok && index == 1) {
            if (copy.server_list != other.server_list) {
                LOG(ERROR) << "server_list is not equal in bg and fg";
                ok = false;
            } else if (exported.size() != copy.server_list.size()) {
                LOG(ERROR) << "_id_mapper does not sync with server_list, size mismatch: "
                           << exported.size() << " vs " << copy.server_list.size();
                ok = false;
            } else {
                for (const SocketId id : exported) {
                    if (copy.server_map.seek(id) == nullptr) {
                        LOG(ERROR) << "_id_mapper does not sync with server_list: " << id;
                        ok = false;
                        break;
                    }
                }
            }
            if (ok != results[0]) {
                LOG(FATAL) << "Check failed: index=" << index;
            }
        }
        results[index] = ok;
        return ok ? 1 : 0;
    };
    _db_servers.ModifyWithForeground(check);
    const bool ok = results[0] && (pass < 2 || results[1]);
    if (!ok) {
        LOG(ERROR) << "fclb check failed";
    }
    return ok;
}

int FailureCurveLoadBalancer::SelectServer(const SelectIn& in, SelectOut* out) {
    base::DoublyBufferedData<Servers>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        LOG(FATAL) << "Check failed: Fail to read servers";
        return ENOMEM;
    }
    const std::vector<ServerInfo*>& list = servers->server_list;
    const size_t n = list.size();
    if (n == 0) {
        return ENODATA;
    }
    if (in.controller == nullptr) {
        for (const ServerInfo* info : list) {
            if (IsServerUsable(info->socket_id(), out->ptr)) {
                return 0;
            }
        }
        return EHOSTDOWN;
    }
    out->need_feedback = true;
    size_t refused = 0;
    for (size_t i = 1; i <= n; ++i) {
        ServerInfo* info = list[_offset.fetch_add(1, std::memory_order_relaxed) % n];
        const SocketId id = info->socket_id();
        if (i != n && ExcludedServers::IsExcluded(in.excluded, id)) {
            continue;
        }
        if (!IsServerUsable(id, out->ptr)) {
            continue;
        }
        if (refused > _select_retry_limit || info->Accept(_segments)) {
            return 0;
        }
        ++refused;
    }
    if (refused > 0) {
        // The curve turned every usable candidate down: take the next usable one regardless.
        for (size_t i = 1; i <= n; ++i) {
            const SocketId id = list[_offset.fetch_add(1, std::memory_order_relaxed) % n]
                                    ->socket_id();
            if (i != n && ExcludedServers::IsExcluded(in.excluded, id)) {
                continue;
            }
            if (IsServerUsable(id, out->ptr)) {
                return 0;
            }
        }
    }
    out->need_feedback = false;
    return EHOSTDOWN;
}

void FailureCurveLoadBalancer::Feedback(const CallInfo& info) {
    base::DoublyBufferedData<Servers>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        LOG(FATAL) << "Check failed: Fail to read servers";
        return;
    }
    const size_t* index = servers->server_map.seek(info.server_id);
    if (index != nullptr) {
        servers->server_list[*index]->Update(info.error_code != 0);
    }
}

LoadBalancer* FailureCurveLoadBalancer::New() const {
    return new (std::nothrow) FailureCurveLoadBalancer;
}

void FailureCurveLoadBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    if (!options.verbose) {
        os << "fc";
        return;
    }
    os << "{FailureCurveLoadBalancer history_window_size=" << _history_window_size
       << " select_retry_limit=" << _select_retry_limit << " segments=[";
    for (size_t i = 0; i < _segments.size(); ++i) {
        if (i != 0) {
            os << '\n';
        }
        os << "{Segment error_times=" << _segments[i].left.error_times
           << " select_ratio=" << _segments[i].left.select_ratio << " k=" << _segments[i].k
           << '}';
    }
    os << ']';
    base::DoublyBufferedData<Servers>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        os << " DoublyBufferedDataReadError}";
        return;
    }
    os << " server_count=" << servers->server_list.size();
    if (options.verbose_level > 4) {
        os << " servers=[";
        for (size_t i = 0; i < servers->server_list.size(); ++i) {
            if (i != 0) {
                os << '\n';
            }
            servers->server_list[i]->Describe(os);
        }
        os << ']';
    }
    os << '}';
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
