// Namespace: the metadata server's object for one namespace, one directory tree with its own
// namespace id served by the metadata Raft group that hosts it.
//
// What is here so far is the namespace's layout in the group's key-value store: the table names,
// the byte form of every entry key, job key and readdir marker, and the key ranges of one
// namespace and of one directory. The layout is stored on disk and replicated, so every component
// that touches the tables builds and parses keys only through these static operations. They are
// reentrant and never throw: a malformed input makes a parse return false, after which its out
// values must not be used.

#pragma once

#include <stdint.h>

#include <string>

namespace tovrafs {

// Table names, shared by every namespace of a metadata group.
extern const char* const DIRECTORY_ENTRY_TABLE;  // "directory_entry": entry key → InodeAttr
extern const char* const FILE_ENTRY_TABLE;       // "file_entry": entry key → InodeAttr
extern const char* const NS_JOB_TABLE;           // "ns_job": job key → NamespaceJobMeta
extern const char* const TRASH_ENTRY_TABLE;      // "trash_entry_table"
extern const char* const NS_META_TABLE;          // "ns_meta"

class Namespace {
public:
    // The change types of every replicated NsChange: part of the log, never renumbered.
    enum OpType {
        OP_TYPE_NOOP = 1,
        OP_TYPE_CREATE_FILE = 2,
        OP_TYPE_DELETE_FILE = 3,
        OP_TYPE_DELETE_FILE_FINISH = 4,
        OP_TYPE_MKDIR = 5,
        OP_TYPE_ONE_STAGE_DELETE_PATH = 6,
        OP_TYPE_RMDIR_RECURSIVE = 7,
        OP_TYPE_RMDIR_RECURSIVE_FINISH = 8,
        OP_TYPE_RENAME_FILE = 9,
        OP_TYPE_RENAME_FILE_FINISH = 10,
        OP_TYPE_RENAME_DIRECTORY = 11,
        OP_TYPE_RENAME_DIRECTORY_FINISH = 12,
        OP_TYPE_SETATTR = 13,
        OP_TYPE_ONE_STAGE_RENAME = 14,
        OP_TYPE_PERSIST_FILE_LEASE = 1001,
        OP_TYPE_TRASH_ENTRY = 1002,
        OP_TYPE_GC_ENTRY = 1003,
    };

    // Entry key: nsid "//" parent_ino "//" name, numbers in plain unsigned decimal, the name
    // byte for byte (empty only for the root's own entry, whose parent is the root itself).
    static std::string generate_entry_key(uint64_t nsid, uint64_t parent_ino,
                                          const std::string& name);
    // True when key has the entry form; the name is everything after the second "//".
    static bool parse_entry_key(const std::string& key, uint64_t* nsid, uint64_t* inode,
                                std::string* name);
    // Job key: nsid "//" uuid.
    static std::string generate_job_key(uint64_t nsid, const std::string& uuid);
    static bool parse_job_key(const std::string& key, uint64_t* nsid, std::string* uuid);
    // Readdir marker: "dir" or "file", "/", the listed directory's inode, "/", the name at which
    // the next page begins. A name holding "/" makes a marker that parse refuses.
    static std::string generate_readdir_marker(bool is_dir, uint64_t inode,
                                               const std::string& entry_name);
    static bool parse_readdir_marker(const std::string& marker, bool* is_dir, uint64_t* inode,
                                     std::string* entry_name);
    // Half-open range of every entry key and job key of namespace nsid: [nsid "//", nsid "/@").
    static void kv_storage_key_range(uint64_t nsid, std::string* begin, std::string* end);
    // Half-open range of every child entry of directory inode of namespace nsid.
    static void kv_storage_inode_range(uint64_t nsid, uint64_t inode, std::string* begin,
                                       std::string* end);
};

}  // namespace tovrafs
