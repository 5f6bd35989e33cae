#include "metaserver/subtree_iterator.h"

#include <errno.h>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/dentry_node.h"
#include "metaserver/kv_storage.h"
#include "metaserver/namespace.h"
#include "metaserver/ordered_subtree_iterator.h"
#include "metaserver/ordered_zobs_iterator.h"
#include "metaserver/unordered_subtree_iterator.h"

DEFINE_int64(tovrafs_local_kv_iterator_refresh_threshold, 10000,
             "refresh iterator to avoid blocking sst file deletions if iterating dentries counter "
             "overflows threshold, -1 means no refresh");

namespace tovrafs {

const uint8_t SubtreeIterator::ITERATE_FILE;
const uint8_t SubtreeIterator::ITERATE_DIRECTORY;
const uint8_t SubtreeIterator::ITERATE_ALL;

base::Status SubtreeIterator::open(const Options& options, SubtreeIterator** iterator) {
    if (options.mode == 0) {
        return base::Status(EINVAL, "Invalid mode");
    }
    switch (options.type) {
    case UNORDERED_LOCAL:
    case ORDERED_LOCAL: {
        const std::string path =
            (!options.path.empty() && options.path[0] == '/') ? options.path : "/" + options.path;
        scoped_refptr<DentryNode> base;
        base::Status st = options.ns->lookup_directory(path, &base);
        if (!st.ok()) {
            return st;
        }
        if (options.type == UNORDERED_LOCAL) {
            *iterator = new UnorderedSubtreeIterator(options.ns->nsid(), base.get(),
                                                     options.ns->kv_storage(), options.mode,
                                                     options.enable_iterator_refresh);
        } else {
            *iterator = new OrderedSubtreeIterator(options.ns->nsid(), base.get(),
                                                   options.ns->kv_storage(), options.mode,
                                                   options.enable_iterator_refresh);
        }
        return base::Status::OK();
    }
    case ORDERED_ZOBS_REMOTE:
        *iterator = new OrderedZobsIterator(options.ns->nsid(), options.path, options.mode);
        return base::Status::OK();
    default: {
        base::Status st(EINVAL, "Not implementation type %d", static_cast<int>(options.type));
        LOG(ERROR) << st.error_cstr();
        return st;
    }
    }
}

const InodeAttr& SubtreeIterator::file_attr_once(KVStorageIterator* kv_iterator, InodeAttr* attr,
                                                 bool* parsed, int64_t* timestamp) {
    if (!*parsed) {
        CHECK(parse_message_from_array(attr, kv_iterator->raw_value(), kv_iterator->value_size(),
                                       nullptr))
            << "the value of " << kv_iterator->key();
        *parsed = true;
        *timestamp = base::gettimeofday_us();
    }
    return *attr;
}

void SubtreeIterator::refresh_if_due(KVStorageIterator* kv_iterator, bool enabled,
                                     int64_t* iterating_file_counter) {
    const int64_t threshold = FLAGS_tovrafs_local_kv_iterator_refresh_threshold;
    if (enabled && threshold >= 0 && *iterating_file_counter > threshold) {
        kv_iterator->refresh();
        *iterating_file_counter = 0;
    }
}

}  // namespace tovrafs
