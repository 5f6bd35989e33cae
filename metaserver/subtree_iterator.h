// SubtreeIterator: the cursor over every file and directory below one directory of a namespace,
// the one interface through which the metadata server's jobs walk a subtree: the dataset jobs
// (files in path order), the meta-sync job (the local tree and the source bucket's listing, both
// in path order) and the prefix-wide object-store operations (any order in which a directory
// comes after everything below it).
//
// Items are named by their path relative to the base directory: a directory's path ends with "/"
// ("a/", "a/b/"), a file's does not ("a/b/f", "f"). The base itself is never an item of a local
// iterator. The ordered kinds yield items in strictly increasing unsigned byte order of these
// paths, the order of an object-store listing.
//
//   SubtreeIterator* it = nullptr;
//   base::Status st = SubtreeIterator::open(options, &it);
//   if (st.ok()) {
//       std::unique_ptr<SubtreeIterator> owner(it);
//       for (st = it->status(); st.ok() && it->valid(); it->next(), st = it->status()) {
//           use(it->full_path(), it->is_file(), it->attr(), it->timestamp());
//       }
//   }
//
// One thread (or zthread) drives an iterator at a time; it reads the shared tree and store under
// their own locks and views.

#pragma once

#include <stdint.h>

#include <string>

#include <gflags/gflags_declare.h>

#include "base/status.h"
#include "proto/common.pb.h"

DECLARE_int64(tovrafs_local_kv_iterator_refresh_threshold);

namespace tovrafs {

class DentryNode;
class KVStorageIterator;
class Namespace;

class SubtreeIterator {
public:
    // Mode bits: the kinds of item an iterator yields.
    static const uint8_t ITERATE_FILE = 1;
    static const uint8_t ITERATE_DIRECTORY = 2;
    static const uint8_t ITERATE_ALL = 3;

    enum Type {
        UNORDERED_LOCAL = 0,        // directories after their contents (post-order)
        ORDERED_LOCAL = 1,          // path order over the dentry tree and the file table
        UNORDERED_ZOBS_REMOTE = 2,  // not implemented: open refuses it
        ORDERED_ZOBS_REMOTE = 3,    // path order over the source bucket's listing
    };

    struct Options {
        Type type = UNORDERED_LOCAL;
        // Not owned; must outlive the iterator.
        Namespace* ns = nullptr;
        // The base directory, absolute within the namespace (a missing leading "/" is added for
        // the local kinds); for the bucket kind, the object prefix to list.
        std::string path;
        // Lets a local iterator renew its store view on long walks (see the refresh flag).
        bool enable_iterator_refresh = false;
        uint8_t mode = 0;
    };

    // On OK *iterator is a new iterator, owned by the caller, already on its first item (check its
    // status() first). Errors, *iterator untouched: 22 "Invalid mode" for mode 0; 22 "Not
    // implementation type N" for an unknown type; for the local kinds the lookup's status of the
    // base directory, 2 "No such directory" when it is missing. The bucket kind always returns OK:
    // a failed first listing shows in the iterator's status().
    static base::Status open(const Options& options, SubtreeIterator** iterator);

    virtual ~SubtreeIterator() {}

    virtual bool valid() = 0;
    virtual bool is_file() = 0;
    virtual bool is_directory() = 0;
    // Moves to the next item the mode admits; only while valid().
    virtual void next() = 0;
    // OK, or the first error met; the walk stops there.
    virtual const base::Status& status() = 0;
    // The current item's path; valid until next().
    virtual const std::string& full_path() = 0;
    // The current item's record, taken on the first call for the item; valid until next().
    virtual const InodeAttr& attr() = 0;
    // The base directory's node, referenced by the iterator (the bucket iterator has none).
    virtual DentryNode* base_directory() = 0;
    // Wall-clock microseconds at which the record last returned by attr() was taken (for the
    // bucket iterator: when the last listing batch that added entries was filed); -1 before any.
    virtual int64_t timestamp() = 0;

protected:
    // The shared rules of the local iterators.
    // The current file's record, parsed from the store iterator's value on the first call for
    // the position (*parsed false), then kept in *attr; *timestamp is set when it is parsed. A
    // value that does not parse is a failed check.
    static const InodeAttr& file_attr_once(KVStorageIterator* kv_iterator, InodeAttr* attr,
                                           bool* parsed, int64_t* timestamp);
    // Before a directory's file scan: renews the store view when enabled and more than the
    // threshold's file items were passed since the last renewal (then resets the count). The
    // caller seeks afterwards.
    static void refresh_if_due(KVStorageIterator* kv_iterator, bool enabled,
                               int64_t* iterating_file_counter);
};

}  // namespace tovrafs
