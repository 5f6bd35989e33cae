#include "metaserver/subtree_iterator.h"

#include <errno.h>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/kv_storage.h"

DEFINE_int64(tovrafs_local_kv_iterator_refresh_threshold, 10000,
             "refresh iterator to avoid blocking sst file deletions if iterating dentries counter "
             "overflows threshold, -1 means no refresh");

namespace tovrafs {

const uint8_t SubtreeIterator::ITERATE_FILE;
const uint8_t SubtreeIterator::ITERATE_DIRECTORY;
const uint8_t SubtreeIterator::ITERATE_ALL;

void SubtreeIterator::load_file_attr(KVStorageIterator* kv_iterator, InodeAttr* attr) {
    CHECK(parse_message_from_array(attr, kv_iterator->raw_value(), kv_iterator->value_size(),
                                   nullptr))
        << "the value of " << kv_iterator->key();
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
