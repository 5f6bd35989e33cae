// OrderedZobsIterator: the SubtreeIterator of a namespace's source bucket (type
// ORDERED_ZOBS_REMOTE): the objects under one prefix in the store's ascending key order, which is
// the order of OrderedSubtreeIterator, so that the meta-sync job can walk both side by side. A
// directory exists here only as its own marker object ("a/b/"); none is made up for a prefix of
// other keys.
//
// Built by SubtreeIterator::open or directly; driven by one caller at a time. Positioning blocks
// while the next listing batch is fetched.

#pragma once

#include <stdint.h>

#include <string>

#include "metaserver/subtree_iterator.h"
#include "metaserver/zobs_objects_queue.h"

namespace tovrafs {

// The record a listed object stands for: a directory marker (key ending in "/") gets mode 16895
// (directory, 0777), anything else mode 33279 (regular file, 0777) and the summary's etag; both
// the summary's size and ctime, mtime and atime of {last_modified, 0}. An empty key leaves *attr
// alone; fields not named keep their values.
void fill_attr_from_zobs_summary(const ZOBSObjectSummary& summary, InodeAttr* attr);

class OrderedZobsIterator : public SubtreeIterator {
public:
    // Lists prefix (see ZobsObjectsQueue) of namespace nsid's bucket and positions on the first
    // entry; a failed first batch shows in status().
    OrderedZobsIterator(uint64_t nsid, const std::string& prefix, uint8_t mode);
    // Stops the queue (an outstanding batch is cancelled) and drops the reference on it.
    ~OrderedZobsIterator() override;

    bool valid() override { return _zobs_object != nullptr; }
    bool is_file() override { return !is_directory(); }
    bool is_directory() override;
    // Nothing after the end or a failure.
    void next() override;
    const base::Status& status() override { return _status; }
    const std::string& full_path() override { return _zobs_object->key; }
    const InodeAttr& attr() override;
    // A bucket entry has no local directory: a failed check, null.
    DentryNode* base_directory() override;
    int64_t timestamp() override { return _timestamp; }

private:
    void position();

    base::Status _status;
    ZobsObjectsQueue* _zobs_objects_queue;
    // Owned; null once the listing ended or failed.
    ZOBSObjectSummary* _zobs_object;
    InodeAttr _attr;
    bool _attr_inited;
    int64_t _timestamp;

    OrderedZobsIterator(const OrderedZobsIterator&) = delete;
    OrderedZobsIterator& operator=(const OrderedZobsIterator&) = delete;
};

}  // namespace tovrafs
