// TrashManager: the trash of a block-mode namespace. A deleted entry's record is kept in
// "trash_entry_table" until the manager collects it, and a deleted directory's node is handed to
// the manager, which removes the directory's contents later.
//
// This header holds what the namespace's changes need of the trash: the trash key and the hand-over
// of a directory. The manager itself comes with the trash; until then no namespace has one
// (Namespace::trash_manager() is null) and block-mode deletes are refused.

#pragma once

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace tovrafs {

class DentryNode;

class TrashManager {
public:
    virtual ~TrashManager() {}

    // Queues a deleted directory's node (its record already cleared) whose children are still
    // in memory, for the later removal of its contents.
    virtual void add_trash_dir_job(DentryNode* root) = 0;

    // nsid "//" deletion time in seconds (20 digits, zero-padded) "//" parent inode "//" name
    // "//" inode: the trash entries of one namespace sort by deletion time.
    static std::string generate_trash_key(uint64_t nsid, uint64_t deleted_time,
                                           uint64_t parent_inode, const std::string& name,
                                           uint64_t inode) {
        char head[96];
        snprintf(head, sizeof(head), "%" PRIu64 "//%020" PRIu64 "//%" PRIu64 "//", nsid,
                 deleted_time, parent_inode);
        return std::string(head) + name + "//" + std::to_string(inode);
    }
};

}  // namespace tovrafs
