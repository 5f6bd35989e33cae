#include "zelno-rpc/atomic_shared_pointer.h"

#include "base/logging.h"
#include "base/resource_pool.h"

namespace zelno {
namespace rpc {

namespace {

const uint64_t kOneVersion = 1ULL << 32;

inline uint32_t VersionOfVRef(uint64_t vref) { return static_cast<uint32_t>(vref >> 32); }
inline int32_t NRefOfVRef(uint64_t vref) { return static_cast<int32_t>(vref & 0xFFFFFFFFULL); }
inline uint64_t MakeVRef(uint32_t version, int32_t nref) {
    return (static_cast<uint64_t>(version) << 32) | static_cast<uint32_t>(nref);
}
inline uint32_t VersionOfId(uint64_t id) { return static_cast<uint32_t>(id >> 32); }
inline uint32_t SlotOfId(uint64_t id) { return static_cast<uint32_t>(id); }
inline uint64_t MakeId(uint32_t version, uint32_t slot) {
    return (static_cast<uint64_t>(version) << 32) | slot;
}

}  // namespace

AtomicSharedResource* AtomicSharedResource::CreateRaw(void* data, FreeFunc free_func,
                                                      uint64_t* id) {
    base::ResourceId<AtomicSharedResource> slot;
    AtomicSharedResource* m = base::get_resource(&slot);
    if (m == nullptr) {
        LOG(FATAL) << "Fail to get_resource<AtomicSharedResource>";
        return nullptr;
    }
    m->_data = data;
    m->_free_func = free_func;
    const uint64_t vref =
        m->_versioned_ref.fetch_add(kOneVersion + 1, std::memory_order_release) + kOneVersion + 1;
    m->_this_id = MakeId(VersionOfVRef(vref), static_cast<uint32_t>(slot.value));
    if ((VersionOfId(m->_this_id) & 1) == 0) {
        LOG(FATAL) << "Check failed: VersionOfId(m->_this_id) & 1. Slot is not working, id="
                   << m->_this_id;
    }
    *id = m->_this_id;
    return m;
}

AtomicSharedResource* AtomicSharedResource::Locate(uint64_t id) {
    base::ResourceId<AtomicSharedResource> slot = {SlotOfId(id)};
    return base::address_resource(slot);
}

AtomicSharedResource* AtomicSharedResource::AddressRaw(uint64_t id) {
    AtomicSharedResource* m = Locate(id);
    if (m == nullptr) {
        return nullptr;
    }
    const uint64_t vref1 = m->_versioned_ref.fetch_add(1, std::memory_order_acquire);
    const uint32_t ver1 = VersionOfVRef(vref1);
    if (ver1 == VersionOfId(id)) {
        return m;
    }
    const uint64_t vref2 = m->_versioned_ref.fetch_sub(1, std::memory_order_acq_rel);
    const int32_t nref = NRefOfVRef(vref2);
    const uint32_t ver2 = VersionOfVRef(vref2);
    if (nref > 1) {
        return nullptr;
    }
    if (nref == 1) {
        if (ver2 & 1) {
            if (ver1 != ver2 && ver1 + 1 != ver2) {
                LOG(FATAL) << "Check failed: ref-version=" << ver1 << " unref-version=" << ver2;
                return nullptr;
            }
            // A Dereference of the last real reference found our probe and left the release to
            // us.
            uint64_t expected = MakeVRef(ver2, 0);
            if (m->_versioned_ref.compare_exchange_strong(expected, MakeVRef(ver2 + 1, 0),
                                                          std::memory_order_acq_rel)) {
                m->Recycle();
            }
        } else if (ver1 != ver2) {
            LOG(FATAL) << "Check failed: ver1 == ver2 (" << ver1 << " vs " << ver2 << ")";
        }
        return nullptr;
    }
    LOG(FATAL) << "Check failed: Over dereferenced Id=" << id;
    return nullptr;
}

void AtomicSharedResource::AddReference() {
    _versioned_ref.fetch_add(1, std::memory_order_relaxed);
}

void AtomicSharedResource::Dereference() {
    const uint64_t id = _this_id;
    const uint64_t vref = _versioned_ref.fetch_sub(1, std::memory_order_acq_rel);
    const int32_t nref = NRefOfVRef(vref);
    if (nref > 1) {
        return;
    }
    if (nref < 1) {
        LOG(FATAL) << "Over dereferenced Id=" << id;
        return;
    }
    const uint32_t ver = VersionOfVRef(vref);
    if ((ver & 1) == 0) {
        LOG(FATAL) << "Check failed: ver & 1. Slot is not working, id=" << id;
    }
    if (ver != VersionOfId(id)) {
        LOG(FATAL) << "Invalid Id=" << id;
        return;
    }
    uint64_t expected = MakeVRef(ver, 0);
    if (_versioned_ref.compare_exchange_strong(expected, MakeVRef(ver + 1, 0),
                                               std::memory_order_acq_rel)) {
        Recycle();
    }
    // Otherwise a concurrent probe holds a count and completes the release itself.
}

void AtomicSharedResource::Recycle() {
    void* data = _data;
    FreeFunc free_func = _free_func;
    _data = nullptr;
    _free_func = nullptr;
    if (free_func != nullptr) {
        free_func(data);
    }
    base::ResourceId<AtomicSharedResource> slot = {SlotOfId(_this_id)};
    base::return_resource(slot);
}

void ReleaseAtomicSharedId(uint64_t id) {
    if (id == 0) {
        return;
    }
    AtomicSharedResource* m = AtomicSharedResource::Locate(id);
    if (m == nullptr) {
        return;
    }
    if (m->id() != id) {
        LOG(FATAL) << "Check failed: id == m->_this_id. ";
        return;
    }
    m->Dereference();
}

}  // namespace rpc
}  // namespace zelno
