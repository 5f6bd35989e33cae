#include "cppsdk/naming_service/zns_resolver.h"

#include <mutex>

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

struct ResolverSlot {
    std::mutex mutex;
    std::shared_ptr<ZnsResolver> resolver;
};

// Never destroyed: the naming refresh thread may still ask for the resolver while the process's
// static objects are being destroyed.
ResolverSlot& resolver_slot() {
    static ResolverSlot* slot = new ResolverSlot();
    return *slot;
}

}  // namespace

void set_zns_resolver(std::shared_ptr<ZnsResolver> resolver) {
    ResolverSlot& slot = resolver_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.resolver = std::move(resolver);
}

std::shared_ptr<ZnsResolver> zns_resolver() {
    ResolverSlot& slot = resolver_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.resolver;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
