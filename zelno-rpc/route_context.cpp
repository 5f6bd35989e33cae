#include "zelno-rpc/route_context.h"

#include "base/fast_rand.h"
#include "base/object_pool.h"
#include "zelno-rpc/controller.h"

namespace zelno {
namespace rpc {

void CommonRouteContext::RegisterHeaderEntry(HeaderEntryMap* map, const std::string& name,
                                             Getter getter) {
    HeaderEntry entry;
    entry.getter = getter;
    (*map)[name] = entry;
}

void CommonRouteContext::RegisterHeaderEntry(HeaderEntryMap* map, const std::string& name,
                                             GetterWithCache getter) {
    HeaderEntry entry;
    entry.getter_with_cache = getter;
    entry.cache_index = static_cast<int>(map->size());
    (*map)[name] = entry;
}

CommonRouteContext::CommonRouteContext()
    : _header_entry_map(nullptr),
      _header_getter_arg(nullptr),
      _rand_value(-1.0),
      _controller(nullptr) {}

void CommonRouteContext::InitHeader(const HeaderEntryMap* map, void* arg) {
    _header_entry_map = map;
    _header_getter_arg = arg;
    _header_cache.assign(map != nullptr ? map->size() : 0, std::string());
    _rand_value = -1.0;
}

void CommonRouteContext::Init() {
    InitHeader(nullptr, nullptr);
    _controller = nullptr;
}

const std::string* CommonRouteContext::GetHeader(const std::string& name) {
    if (_header_entry_map == nullptr) {
        return nullptr;
    }
    auto it = _header_entry_map->find(name);
    if (it == _header_entry_map->end()) {
        return nullptr;
    }
    const HeaderEntry& entry = it->second;
    if (entry.cache_index < 0) {
        return entry.getter(_header_getter_arg);
    }
    std::string* slot = &_header_cache[entry.cache_index];
    if (slot->empty()) {
        entry.getter_with_cache(_header_getter_arg, slot);
    }
    return slot;
}

const std::string* CommonRouteContext::GetQuery(const std::string& /*name*/) { return nullptr; }

double CommonRouteContext::GetRandom() {
    if (_rand_value < 0) {
        _rand_value = base::fast_rand_double();
    }
    return _rand_value;
}

std::string CommonRouteContext::DebugInfo() {
    if (_controller == nullptr) {
        return std::string();
    }
    return "log_id=" + std::to_string(_controller->log_id());
}

void CommonRouteContext::Release() { base::return_object(this); }

CommonRouteContext* CommonRouteContext::New(const Controller* controller) {
    CommonRouteContext* context = base::get_object<CommonRouteContext>();
    if (context != nullptr) {
        context->Init();
        context->set_controller(controller);
    }
    return context;
}

}  // namespace rpc
}  // namespace zelno
