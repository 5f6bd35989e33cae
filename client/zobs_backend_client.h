// ZobsBackendClient: the storage backend of the backend mode "zobs". A namespace's whole tree and
// all file data live in one object-store bucket, and every backend operation is answered with
// object-store requests through the process's executor (issue_zobs_request).
//
// Layout of the tree in the bucket:
//   - the object of the path /a/b is "a/b" for a file and "a/b/" for a directory (its marker);
//   - a directory exists when its marker does, or, looked up as a directory, when objects exist
//     below its prefix (an implicit directory); the root has no object;
//   - an entry's attributes are its object's user metadata (Attribute::serialize), a file's size
//     is the object's length;
//   - an entry's inode number is derived from its path (inode_of): stable across lookups and
//     processes, distinct between paths; a number stored in the metadata is not trusted, since a
//     rename or copy carries it to another path. The root is 1.
//   - object names that are no valid entry name below their directory ("", ".", "..", as made by
//     keys such as "a//b" or "../x") are skipped with a warning, never turned into paths.
//
// The backend keeps no state and caches nothing: every call asks the bucket again. Its requests
// name namespace id 0, whose configuration the constructor builds from the zobs_* flags and puts
// into the namespace-configuration cache, and run at URGENT_PRIORITY. Operations that change
// several objects (recursive rmdir, directory rename) are not atomic: a failure part of the way
// leaves what was done. Existence checks before a change (mkdir, rmdir) cannot exclude another
// client changing the bucket in between.
//
// One instance per process (GetInstance), never destroyed. Thread-safe. Completions run in the
// executor's zthreads unless a function says otherwise.

#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/singleton.h"
#include "client/backend_client.h"
#include "proto/namespace_config.pb.h"

DECLARE_string(zobs_bucket_name);
DECLARE_string(zobs_access_key_id);
DECLARE_string(zobs_access_key_secret);
DECLARE_string(zobs_endpoint);
// The namespace type of the bucket: "zobs", "s3" or "qelt_storage".
DECLARE_string(type);

namespace tovrafs {

class ZobsBackendClient : public BackendClient {
public:
    // The process's instance, made (and its namespace configuration registered) on first use.
    static ZobsBackendClient* GetInstance();

    // The namespace configuration the backend registers under namespace id 0, from the flags.
    // A flag `type` other than "zobs", "s3" and "qelt_storage" is logged as a failed check and
    // gives NAMESPACE_TYPE_ZOBS.
    static NamespaceConfig local_namespace_config();

    // The inode number of the entry at rpath: 1 for "/", otherwise a 63-bit hash of rpath of at
    // least 2.
    static int64_t inode_of(const std::string& rpath);

    // Whether name may be an entry of a directory: not empty, not "." or "..", without "/".
    static bool is_valid_entry_name(const std::string& name);

    BackendClientType type() const override { return BACKEND_CLIENT_TYPE_ZOBS; }

    // --- attributes and listings ---

    // attr->type on entry is the hint: OBJECT_TYPE_DIR tries the marker first, and a missing
    // marker with no objects below still answers an (empty) directory; any other type tries the
    // plain name, then the marker, and answers ENOENT when neither exists. A directory's nlink is
    // 2 plus its sub-directories and its size the sum of its direct objects' key lengths. The
    // root answers at once, without a request.
    void get_attr(const TovraRequestKey& req_key, Attribute* attr, raft::Closure* done) override;
    // Adds the directory's sub-directory count to attr->nlink and the lengths of the keys of its
    // direct objects to attr->size, over every page of its listing.
    void get_dir_link_and_size(const TovraRequestKey& req_key, Attribute* attr,
                               raft::Closure* done);
    // The whole directory in one call: page->eof becomes true, marker and count are not read.
    void readdir(const TovraRequestKey& req_key, ReaddirPage* page, raft::Closure* done) override;
    // Adds one entry per child with its looked-up attributes (an object and a sub-directory of one
    // name show as the object). A child that vanishes before its lookup is left out. On failure
    // the entries of earlier pages stay in *attr_map.
    void readdir(const TovraRequestKey& req_key, std::map<std::string, Attribute>* attr_map,
                 raft::Closure* done);
    // One block from 0 of tovrafs_max_file_size bytes on "localhost" at
    // tovrafs_data_transfer_port; off and len are not read.
    base::Status get_location(const TovraRequestKey& req_key, off_t off, size_t len,
                              std::vector<TovraBlock>* blocks) override;
    // Nothing to warm: returns at once.
    void warmup(const TovraRequestKey& req_key, uint64_t ino, ObjectType type,
                uint64_t lower_index, uint64_t upper_index, uint64_t replica_pick_seed) override {
    }

    // --- changes ---

    // Records *attr as the attributes of the entry's object (a copy onto itself with new user
    // metadata). Where there is no object yet, an empty one is put with *attr, so the file exists;
    // EEXIST when a directory (a marker or objects below) uses the name. No data is written: the
    // data path puts the object's data and then records the attributes here again.
    void create_file(const TovraRequestKey& req_key, Attribute* attr,
                     raft::Closure* done) override;
    // Looks the entry up (attr->type is the hint), applies the changes present in info (the
    // permission bits of mode, uid, gid and the three times; size is the data path's) and stores
    // the result, which *attr then holds.
    void set_attr(const TovraRequestKey& req_key, const InodeAttr& info, Attribute* attr,
                  raft::Closure* done) override;
    // Server-side copy of the entry to t_req_key, both named for attr->type; with update_attr the
    // copy gets *attr as its attributes. On success attr->ino is the target's inode number and
    // attr->etag the copy's etag, which the store may have made new.
    void copy_object(const TovraRequestKey& req_key, Attribute* attr,
                     const TovraRequestKey& t_req_key, bool update_attr, raft::Closure* done);
    // Writes an empty object for the entry with *attr as its attributes (overwriting one there).
    void create_object(const TovraRequestKey& req_key, Attribute* attr, raft::Closure* done);
    // Writes the directory's marker. EEXIST when a file, a marker or objects below already use the
    // name. With create_parent the missing ancestors get markers first; an ancestor that is a file
    // gives EEXIST "path <ancestor> exists and not dir".
    void mkdir(const TovraRequestKey& req_key, Attribute* attr, bool create_parent,
               raft::Closure* done) override;
    // Writes a symlink object of the store whose target is attr's symlink target.
    void put_symlink(const TovraRequestKey& req_key, Attribute* attr, raft::Closure* done);
    // Deletes the entry's object named for obj_type; a missing object is a success, any other
    // failure EIO.
    void delete_object(const TovraRequestKey& req_key, ObjectType obj_type, raft::Closure* done);
    void delete_file(const TovraRequestKey& req_key, raft::Closure* done) override;
    // Not recursive: ENOTEMPTY when anything lies below the directory, else its marker is deleted
    // (a missing marker is a success). Recursive: every object below at any depth, then the
    // marker; the first failure stops it.
    void rmdir(const TovraRequestKey& req_key, bool recursive, raft::Closure* done) override;
    // Moves a file's object, or a directory's marker and then (concurrently, recursing) every
    // child; a directory without a marker moves its children. EPERM for the root (done runs on
    // the caller's thread), EINVAL for a directory moved below itself, ENOENT when nothing is
    // there to move. Objects of invalid names below a directory stay where they are.
    void rename(const TovraRequestKey& req_key, const Attribute& attr,
                const TovraRequestKey& t_req_key, raft::Closure* done) override;
    // Moves one object (named for attr.type): ENOENT when it is missing, EIO for other failures.
    void rename_object(const TovraRequestKey& req_key, const Attribute& attr,
                       const TovraRequestKey& t_req_key, raft::Closure* done);
    // Exchanges the bytes [offset, offset + size) of the object into *buf (no copy) and sets
    // *source to DATA_SOURCE_ZOBS. replica_pick_seed, force_read_from_zobs and etag are not used.
    // size 0 completes OK without a request.
    void read(const TovraRequestKey& req_key, const Attribute& attr, int64_t offset,
              uint64_t size, uint64_t replica_pick_seed, bool force_read_from_zobs,
              std::string* etag, base::IOBuf* buf, DataSource* source,
              raft::Closure* done) override;
    // Not supported: (95, "not support"), done runs on the caller's thread.
    void create_special_file(const TovraRequestKey& req_key, Attribute* attr,
                             raft::Closure* done) override;
    void delete_special_file(const TovraRequestKey& req_key, raft::Closure* done) override;

private:
    friend struct DefaultSingletonTraits<ZobsBackendClient>;
    ZobsBackendClient();

    struct HeadStep;
    struct ListStep;
    struct ReaddirStep;
    struct RmdirStep;

    // One HEAD of a lookup and its continuation (the marker as second name, implicit
    // directories, symlink targets).
    void issue_head(const std::shared_ptr<HeadStep>& step);
    void on_head(const std::shared_ptr<HeadStep>& step, base::Status& st);
    // The symlink object's target, read when its metadata does not carry it.
    void read_symlink_target(const std::shared_ptr<HeadStep>& step);
    void finish_lookup(const std::shared_ptr<HeadStep>& step);
    void issue_dir_count(const std::shared_ptr<ListStep>& step);
    void issue_readdir_page(const std::shared_ptr<ReaddirStep>& step);
    void on_readdir_page(const std::shared_ptr<ReaddirStep>& step, base::Status& st);
    void issue_rmdir_page(const std::shared_ptr<RmdirStep>& step);
    void on_rmdir_page(const std::shared_ptr<RmdirStep>& step, base::Status& st);

    // Deletes one object by name; req_key is for the log line only.
    void delete_object_named(const TovraRequestKey& req_key, const std::string& object_name,
                             raft::Closure* done);
    // done gets OK when nothing uses the name of req_key (no file, no marker, nothing below),
    // EEXIST when something does, or the mapped failure of a request.
    void check_name_free(const TovraRequestKey& req_key, raft::Closure* done);
    // mkdir with create_parent, without the check of the name itself: markers for the missing
    // ancestors of req_key, then for req_key.
    void make_with_parents(const TovraRequestKey& req_key, Attribute* attr, raft::Closure* done);
    // The children of a directory whose marker has been handled (moved, or missing when
    // marker_missing): listed, then renamed each to t_req_key's directory.
    void rename_children(const TovraRequestKey& req_key, const TovraRequestKey& t_req_key,
                         bool marker_missing, raft::Closure* done);
};

}  // namespace tovrafs
