// SubtreeDatasetJob: the block-group job whose block keys are the blocks of every file below one
// directory of a namespace. It walks the subtree with the ordered local subtree iterator (files
// only, in path order), asks its filter which byte ranges of each file to take, and hands the
// blocks of those ranges to the engine, a bounded number at a time; a file whose blocks do not
// all fit keeps the rest for the next call. issue_bg_job is left to the subclass (the warm-up
// job).
//
// Everything here runs in the job's execution queue (see BgDatasetJob); the data size is added
// atomically and read by the manager from other threads.

#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "metaserver/bg_dataset_job.h"
#include "metaserver/namespace.h"
#include "metaserver/subtree_dataset_filter.h"
#include "metaserver/subtree_iterator.h"

namespace tovrafs {

class SubtreeDatasetJob : public BgDatasetJob {
public:
    // Takes a reference to ns and ownership of filter (null takes every file whole); base_path is normalised as an object
    // prefix ("/a//b" walks "a/b/", the root walks "").
    SubtreeDatasetJob(Namespace* ns, const std::string& job_uuid, const std::string& base_path,
                      uint32_t replica_size, SubtreeDatasetFilter* filter);

    Namespace* ns() const { return _ns.get(); }
    const std::string& prefix() const { return _prefix; }

protected:
    ~SubtreeDatasetJob() override;

    // Both open the walk at the first file: a rewind starts the second pass from the beginning.
    base::Status on_start() override;
    base::Status rewind() override;
    // Closes the walk; safe to call more than once.
    void on_stop() override;
    // Keys of the walk's next blocks: pending blocks of the current file first, then the files in
    // path order. The walk's error is returned with the keys gathered before it. The size of each
    // file taken is added to the data size once, in the first pass.
    base::Status fetch_next_block_keys(int32_t want, std::vector<BlockKey>* keys) override;

    // Opens a walk of the subtree into *iterator: the ordered local iterator over prefix(),
    // files only, without store refresh. A seam for tests.
    virtual base::Status open_subtree_iterator(SubtreeIterator** iterator);

private:
    base::Status reopen();

    scoped_refptr<Namespace> _ns;
    std::unique_ptr<SubtreeIterator> _subtree_iterator;
    const std::string _prefix;
    std::unique_ptr<SubtreeDatasetFilter> _filter;
    // The file whose blocks are being handed out, and its blocks not handed out yet.
    std::string _block_id;
    uint64_t _inode;
    std::deque<uint64_t> _block_indexes;
};

}  // namespace tovrafs
