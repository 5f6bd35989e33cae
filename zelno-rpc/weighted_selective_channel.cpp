#include "zelno-rpc/weighted_selective_channel.h"

#include <algorithm>

#include "base/logging.h"
#include "zelno-rpc/errno.h"

namespace zelno {
namespace rpc {

WeightedSelectiveChannel::~WeightedSelectiveChannel() {}

int WeightedSelectiveChannel::AddSubChannel(double weight, ChannelBase* chan) {
    if (chan == nullptr) {
        LOG(FATAL) << "Check failed: chan. chan is null";
        return -1;
    }
    if (!(weight > 0)) {
        LOG(ERROR) << "Invalid weight:" << weight;
        delete chan;
        return -1;
    }
    _weight_sum += weight;
    SubChannel sub;
    sub.channel.reset(chan);
    sub.weight = _weight_sum;
    _weight_tree.push_back(std::move(sub));
    return 0;
}

ChannelBase* WeightedSelectiveChannel::Route(RouteContext* context) {
    if (_weight_sum <= 0) {
        LOG(WARNING) << "Invalid weight_sum";
        return nullptr;
    }
    const double random_weight = context->GetRandom() * _weight_sum;
    auto it = std::lower_bound(
        _weight_tree.begin(), _weight_tree.end(), random_weight,
        [](const SubChannel& sub, double weight) { return sub.weight < weight; });
    if (it == _weight_tree.end()) {
        LOG(FATAL) << "Check failed: it != _weight_tree.end(). Lower bound no found for weight:"
                   << random_weight << " weight_sum:" << _weight_sum;
        return nullptr;
    }
    return it->channel.get();
}

int WeightedSelectiveChannel::CheckHealth() {
    if (_weight_tree.empty()) {
        return EROUTE;
    }
    for (const SubChannel& sub : _weight_tree) {
        const int rc = sub.channel->CheckHealth();
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

void WeightedSelectiveChannel::Describe(std::ostream& os, const DescribeOptions& options) const {
    os << "{WeightedSelectiveChannel wsc_weight_sum=" << _weight_sum << " wsc_weight_tree=[";
    for (size_t i = 0; i < _weight_tree.size(); ++i) {
        if (i != 0) {
            os << ' ';
        }
        os << "{SubChannel weight=" << _weight_tree[i].weight << " chan=";
        _weight_tree[i].channel->Describe(os, options);
        os << '}';
    }
    os << "]}";
}

}  // namespace rpc
}  // namespace zelno
