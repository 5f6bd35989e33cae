#include "common/objectstore/namespace_config_source.h"

#include <errno.h>

#include <atomic>

namespace tovrafs {

namespace {

std::shared_ptr<NamespaceConfigSource> g_source;

}  // namespace

void set_namespace_config_source(std::shared_ptr<NamespaceConfigSource> source) {
    std::atomic_store(&g_source, std::move(source));
}

base::Status query_namespace_config(uint64_t nsid, NamespaceConfigSnapshot* config) {
    std::shared_ptr<NamespaceConfigSource> source = std::atomic_load(&g_source);
    if (source == nullptr) {
        return base::Status(ENOENT, "no namespace configuration source");
    }
    return source->query(nsid, config);
}

}  // namespace tovrafs
