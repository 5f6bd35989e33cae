#include "metaserver/subtree_dataset_job.h"

#include "base/logging.h"
#include "base/memory/singleton.h"
#include "common/data_client.h"
#include "common/zvar_monitor.h"
#include "metaserver/zobs_executor.h"

namespace tovrafs {

SubtreeDatasetJob::SubtreeDatasetJob(Namespace* ns, const std::string& job_uuid,
                                     const std::string& base_path, uint32_t replica_size,
                                     SubtreeDatasetFilter* filter)
    : BgDatasetJob(job_uuid, replica_size),
      _ns(ns),
      _prefix(normalize_object_prefix(base_path)),
      _filter(filter),
      _inode(0) {
    if (_filter == nullptr) {
        _filter.reset(new AllPassSubtreeDatasetFilter);
    }
}

SubtreeDatasetJob::~SubtreeDatasetJob() {}

base::Status SubtreeDatasetJob::open_subtree_iterator(SubtreeIterator** iterator) {
    SubtreeIterator::Options options;
    options.type = SubtreeIterator::ORDERED_LOCAL;
    options.ns = _ns.get();
    options.path = _prefix;
    options.enable_iterator_refresh = false;
    options.mode = SubtreeIterator::ITERATE_FILE;
    return SubtreeIterator::open(options, iterator);
}

base::Status SubtreeDatasetJob::reopen() {
    _subtree_iterator.reset();
    _block_indexes.clear();
    SubtreeIterator* iterator = nullptr;
    const base::Status st = open_subtree_iterator(&iterator);
    if (st.ok()) {
        _subtree_iterator.reset(iterator);
    }
    return st;
}

base::Status SubtreeDatasetJob::on_start() { return reopen(); }

base::Status SubtreeDatasetJob::rewind() { return reopen(); }

void SubtreeDatasetJob::on_stop() { _subtree_iterator.reset(); }

base::Status SubtreeDatasetJob::fetch_next_block_keys(int32_t want, std::vector<BlockKey>* keys) {
    base::Status result;
    int64_t files = 0;
    std::vector<SubtreeDatasetFilter::Range> ranges;
    keys->reserve(keys->size() + static_cast<size_t>(want > 0 ? want : 0));
    while (want > 0) {
        while (!_block_indexes.empty() && want > 0) {
            keys->push_back(BlockKey{_block_id, _block_indexes.front(), _inode});
            _block_indexes.pop_front();
            --want;
        }
        if (want == 0) {
            break;
        }
        SubtreeIterator* const it = _subtree_iterator.get();
        if (it == nullptr || !it->valid()) {
            if (it != nullptr) {
                result = it->status();
            }
            break;
        }
        ranges.clear();
        if (!_filter->filter(it, &ranges)) {
            it->next();
            continue;
        }
        _block_id = _prefix + it->full_path();
        const InodeAttr& attr = it->attr();
        _inode = attr.inode();
        const uint64_t size = attr.size();
        // The second pass walks the same files again for the other replicas: their bytes were
        // covered once already.
        if (primary_replica_round()) {
            add_data_size(size);
        }
        VLOG(87) << "dataset job " << job_uuid() << " next object " << _block_id << " size "
                 << size << " inode " << _inode;
        const uint64_t chunk_size = static_cast<uint64_t>(FLAGS_tovrafs_client_chunk_size);
        for (const SubtreeDatasetFilter::Range& range : ranges) {
            append_block_indexes(range, size, chunk_size, &_block_indexes);
        }
        it->next();
        ++files;
    }
    if (_ns != nullptr) {
        *Singleton<ZvarMonitor>::get()->GetMultiWindow("tovrafs_namespace_warmup_file_num_minute",
                                                       {std::to_string(_ns->nsid())})
            << files;
    }
    return result;
}

}  // namespace tovrafs
