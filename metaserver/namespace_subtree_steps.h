// The directory-wide object-store steps of namespace jobs over the namespace's own tree: the names
// of a directory's objects come from a walk of its local subtree (files from the store,
// directories from the dentry tree, each directory after everything below it), and the
// prefix-wide operations of zobs_prefix_ops move or delete them batch by batch.
//
// The walk reads the tree and the store under their own locks; the job that runs a step holds the
// directory's path lock, so the subtree does not change under it.

#pragma once

#include <string>

#include "common/task_id.h"
#include "metaserver/zobs_prefix_ops.h"
#include "raft/util.h"

namespace tovrafs {

class Namespace;

// The object names of the subtree at dir_path (an absolute path of ns), in batches, for
// delete_objects and rename_objects: every file, every directory that has a marker object, the
// directory's own marker last. The source keeps ns referenced; a directory that cannot be walked
// makes its first call fail with the walk's error.
ObjectNameSource subtree_object_names(Namespace* ns, const std::string& dir_path);

// The rename step of a directory rename job: every object under src_dir moves to the same path
// under dst_dir. done runs once (see rename_objects in zobs_prefix_ops.h).
void rename_subtree_objects(TaskId tid, Namespace* ns, const std::string& src_dir,
                            const std::string& dst_dir, raft::Closure* done);

}  // namespace tovrafs
