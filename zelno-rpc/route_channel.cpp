#include "zelno-rpc/route_channel.h"

#include "base/logging.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/protocol.h"

namespace zelno {
namespace rpc {

namespace {

// Stands in a factory slot for a protocol that has no factory, so that it is looked up once.
class NoRouteContextFactory : public RouteContextFactory {
public:
    RouteContext* CreateRouteContext(const google::protobuf::MethodDescriptor*, const Controller*,
                                     const google::protobuf::Message*) override {
        return nullptr;
    }
};

RouteContextFactory* NoFactory() {
    static NoRouteContextFactory* no_factory = new NoRouteContextFactory;
    return no_factory;
}

}  // namespace

RouteChannel::RouteChannel()
    : _protocol(PROTOCOL_UNKNOWN),
      _factory(nullptr),
      _factories(new std::atomic<RouteContextFactory*>[MAX_PROTOCOL_SIZE]) {
    for (int i = 0; i < MAX_PROTOCOL_SIZE; ++i) {
        _factories[i].store(nullptr, std::memory_order_relaxed);
    }
}

RouteChannel::RouteChannel(ProtocolType protocol) : RouteChannel() {
    _protocol = protocol;
    if (protocol != PROTOCOL_UNKNOWN) {
        _factory = GetRouteContextFactory(protocol);
    }
}

RouteChannel::~RouteChannel() {
    for (int i = 0; i < MAX_PROTOCOL_SIZE; ++i) {
        RouteContextFactory* factory = _factories[i].load(std::memory_order_relaxed);
        if (factory != nullptr && factory != NoFactory()) {
            delete factory;
        }
    }
}

RouteContextFactory* RouteChannel::CreateRouteContextFactory(ProtocolType protocol) {
    const ProtocolProperty* property = FindProtocolProperty(protocol);
    if (property == nullptr) {
        LOG(FATAL) << "Check failed: pp. Protocol not exists:" << static_cast<int>(protocol);
        return nullptr;
    }
    if (property->get_route_context_factory == nullptr) {
        return nullptr;
    }
    return property->get_route_context_factory();
}

RouteContextFactory* RouteChannel::GetRouteContextFactory(ProtocolType protocol) {
    const int index = static_cast<int>(protocol);
    if (index < 0 || index >= MAX_PROTOCOL_SIZE) {
        return nullptr;
    }
    std::atomic<RouteContextFactory*>& slot = _factories[index];
    RouteContextFactory* factory = slot.load(std::memory_order_acquire);
    if (factory == nullptr) {
        RouteContextFactory* created = CreateRouteContextFactory(protocol);
        if (created == nullptr) {
            created = NoFactory();
        }
        if (slot.compare_exchange_strong(factory, created, std::memory_order_acq_rel)) {
            factory = created;
        } else if (created != NoFactory()) {
            // Another first call of the same protocol won; its factory serves us too.
            delete created;
        }
    }
    return factory == NoFactory() ? nullptr : factory;
}

RouteContext* RouteChannel::CreateContext(const google::protobuf::MethodDescriptor* method,
                                          const Controller* controller,
                                          const google::protobuf::Message* request) {
    RouteContext* context = nullptr;
    if (_protocol != PROTOCOL_UNKNOWN) {
        RouteContextFactory* factory = _factory;
        if (controller != nullptr && controller->request_protocol() != PROTOCOL_UNKNOWN &&
            controller->request_protocol() != _protocol) {
            factory = GetRouteContextFactory(controller->request_protocol());
        }
        if (factory != nullptr) {
            context = factory->CreateRouteContext(method, controller, request);
        }
    }
    if (context == nullptr) {
        context = CommonRouteContext::New(controller);
    }
    return context;
}

ChannelBase* RouteChannel::RouteWithMirror(RouteContext* context,
                                           std::vector<ChannelBase*>& /*mirrors*/) {
    return Route(context);
}

ChannelBase* RouteChannel::RouteRecursive(RouteContext* context,
                                          std::vector<ChannelBase*>& mirrors) {
    RouteChannel* current = this;
    while (true) {
        ChannelBase* channel = current->RouteWithMirror(context, mirrors);
        RouteChannel* nested = dynamic_cast<RouteChannel*>(channel);
        if (nested == nullptr) {
            return channel;
        }
        current = nested;
    }
}

void RouteChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                              google::protobuf::RpcController* controller_base,
                              const google::protobuf::Message* request,
                              google::protobuf::Message* response,
                              google::protobuf::Closure* done) {
    Controller* controller = static_cast<Controller*>(controller_base);
    RouteContext* context = CreateContext(method, controller, request);
    ChannelBase* channel = nullptr;
    std::vector<ChannelBase*> mirrors;
    if (context != nullptr) {
        channel = RouteRecursive(context, mirrors);
        context->Release();
    } else {
        LOG(ERROR) << "Fail to get a route context";
    }
    if (channel == nullptr) {
        controller->FailWithInPlaceError(EROUTE, "Route failed", done);
        return;
    }
    Channel::CallMethodAndMirror(method, controller, request, response, done, channel, mirrors);
}

int RouteChannel::Weight() {
    LOG(FATAL) << "Check failed: false. Not implemented";
    return 0;
}

}  // namespace rpc
}  // namespace zelno
