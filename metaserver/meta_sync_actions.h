// The action closures of a meta-sync job: one decision of the merge, held until the bucket has
// confirmed it. Run with success, an action applies its decision through the job's applying
// operations (with the attribute records the check may have refreshed); run with an error, it
// logs why and drops the decision. Each runs exactly once and then frees itself; it holds the job
// by plain pointer (the job outlives its batches) and the attribute records it points the batch
// context at.

#pragma once

#include <memory>
#include <string>

#include "proto/common.pb.h"
#include "raft/util.h"

namespace tovrafs {

class MetaSyncDatasetJob;

raft::Closure* new_update_dir_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                     const std::shared_ptr<InodeAttr>& local_attr,
                                     const std::shared_ptr<InodeAttr>& remote_attr);
// Also the symlink candidate's update: both apply update_to_file.
raft::Closure* new_update_file_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                      const std::shared_ptr<InodeAttr>& local_attr,
                                      const std::shared_ptr<InodeAttr>& remote_attr);
raft::Closure* new_create_dir_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                     const std::shared_ptr<InodeAttr>& remote_attr);
// Also the symlink candidate's creation: both apply create_new_file.
raft::Closure* new_create_file_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                      const std::shared_ptr<InodeAttr>& remote_attr);
raft::Closure* new_delete_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                 const std::shared_ptr<InodeAttr>& local_attr);

}  // namespace tovrafs
