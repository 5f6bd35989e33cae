// The directory-wide object-store steps of namespace jobs over the local subtree walk.

#include "metaserver/namespace_subtree_steps.h"

#include <memory>
#include <utility>

#include "base/memory/scoped_refptr.h"
#include "metaserver/namespace.h"
#include "metaserver/subtree_iterator.h"
#include "metaserver/zobs_executor.h"

namespace tovrafs {

ObjectNameSource subtree_object_names(Namespace* ns, const std::string& dir_path) {
    SubtreeIterator::Options options;
    options.type = SubtreeIterator::UNORDERED_LOCAL;
    options.ns = ns;
    options.path = dir_path;
    options.enable_iterator_refresh = true;
    options.mode = SubtreeIterator::ITERATE_ALL;
    SubtreeIterator* opened = nullptr;
    const base::Status st = SubtreeIterator::open(options, &opened);
    // The walk reads through ns for as long as the operation asks for names.
    scoped_refptr<Namespace> keep(ns);
    std::shared_ptr<SubtreeIterator> walk(opened);
    const std::string prefix = normalize_object_prefix(dir_path);
    return [keep, walk, st, prefix](size_t max_count, std::vector<std::string>* objects,
                                    bool* eof) {
        if (!st.ok()) {
            return st;
        }
        return collect_object_names(walk.get(), max_count, prefix, objects, eof);
    };
}

void rename_subtree_objects(TaskId tid, Namespace* ns, const std::string& src_dir,
                            const std::string& dst_dir, raft::Closure* done) {
    rename_objects(tid, ns->nsid(), src_dir, dst_dir, subtree_object_names(ns, src_dir), done);
}

}  // namespace tovrafs
