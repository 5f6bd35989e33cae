#include "zelno-rpc/policy/condition_selective_channel.h"

#include "base/fast_rand.h"
#include "base/logging.h"
#include "zelno-rpc/errno.h"

namespace zelno {
namespace rpc {

ConditionSelectiveChannel::~ConditionSelectiveChannel() {}

int ConditionSelectiveChannel::AddRouter(std::string name, const mesh::RouteMatch* match,
                                         ChannelBase* chan, ChannelBase* mirror_chan,
                                         double mirror_fraction) {
    std::unique_ptr<Router> router(new Router);
    router->name = std::move(name);
    router->chan.reset(chan);
    router->mirror_chan.reset(mirror_chan);
    router->mirror_fraction = mirror_fraction;
    router->matcher.reset(new RouteMatcher);
    if (router->matcher->Init(match) != 0) {
        return -1;
    }
    _routers.push_back(std::move(router));
    return 0;
}

ChannelBase* ConditionSelectiveChannel::Route(RouteContext* context) {
    std::vector<ChannelBase*> mirrors;
    return RouteWithMirror(context, mirrors);
}

ChannelBase* ConditionSelectiveChannel::RouteWithMirror(RouteContext* context,
                                                        std::vector<ChannelBase*>& mirrors) {
    for (const std::unique_ptr<Router>& router : _routers) {
        if (!router->matcher->Match(context)) {
            continue;
        }
        if (LOG_IS_ON(INFO)) {
            LOG(INFO) << "Router:" << router->name << " match request:" << context->DebugInfo();
        }
        if (router->mirror_chan != nullptr &&
            base::fast_rand_double() < router->mirror_fraction) {
            mirrors.push_back(router->mirror_chan.get());
        }
        if (router->chan != nullptr) {
            return router->chan.get();
        }
    }
    if (LOG_IS_ON(INFO)) {
        LOG(INFO) << "No router match request:" << context->DebugInfo();
    }
    return nullptr;
}

int ConditionSelectiveChannel::CheckHealth() {
    bool has_main_channel = false;
    for (const std::unique_ptr<Router>& router : _routers) {
        if (router->chan == nullptr) {
            continue;
        }
        has_main_channel = true;
        const int rc = router->chan->CheckHealth();
        if (rc != 0) {
            return rc;
        }
    }
    return has_main_channel ? 0 : EROUTE;
}

void ConditionSelectiveChannel::Describe(std::ostream& os, const DescribeOptions& options) const {
    os << "{ConditionSelectiveChannel csc_routers=[";
    for (size_t i = 0; i < _routers.size(); ++i) {
        const Router& router = *_routers[i];
        if (i != 0) {
            os << '\n';
        }
        os << "{Router name=" << router.name;
        if (router.mirror_chan != nullptr) {
            os << " mirror_fraction=" << router.mirror_fraction << " mirror_chan=";
            router.mirror_chan->Describe(os, options);
        }
        if (router.chan != nullptr) {
            os << " chan=";
            router.chan->Describe(os, options);
        }
        os << '}';
    }
    os << "]}";
}

}  // namespace rpc
}  // namespace zelno
