// MemoryBackend: an in-memory storage backend for the client's tests.
//
// It keeps a tree of entries by absolute path (TovraRequestKey::apath) with their records and
// file contents, answers every BackendClient call from it with the codes a real backend gives
// (2 ENOENT, 17 EEXIST, 20 ENOTDIR, 21 EISDIR, 39 ENOTEMPTY, EEXPIRE for a read of a changed
// version), counts the calls, and fails chosen operations on request. Every namespace root (an
// apath with one component, "/ns") exists as a directory with ino 1 and cannot be removed.
//
// Completions run in a new zthread, as a real backend completes from threads of its own, unless
// set_complete_inline(true). Thread-safe; the tree is changed under one mutex, and every argument
// is written before done runs.
//
//   MemoryBackend backend;
//   g_backend_client = &backend;
//   backend.put("/ns/a", file_attr);
//   backend.inject_error(BackendOp::GET_ATTR, 200008);   // every get_attr fails until cleared
//   ...
//   EXPECT_EQ(1, backend.call_count(BackendOp::GET_ATTR));

#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/backend_client.h"

namespace tovrafs {

enum class BackendOp {
    GET_ATTR,
    SET_ATTR,
    CREATE_FILE,
    CREATE_SPECIAL_FILE,
    DELETE_FILE,
    DELETE_SPECIAL_FILE,
    MKDIR,
    RMDIR,
    READDIR,
    RENAME,
    READ,
    WARMUP,
    COUNT,
};

class MemoryBackend : public BackendClient {
public:
    // One warmup call as it arrived.
    struct WarmupCall {
        std::string apath;
        uint64_t ino;
        ObjectType type;
        uint64_t lower_index;
        uint64_t upper_index;
        uint64_t replica_pick_seed;
    };

    MemoryBackend() = default;

    // Completions in the calling thread (true) or in a new zthread (false, the default).
    void set_complete_inline(bool complete_inline);

    // The next `times` calls of op (every call when times is -1) fail with code and message and
    // change nothing. A later injection for the same op replaces this one.
    void inject_error(BackendOp op, int code, const std::string& message = "injected error",
                      int times = -1);
    void clear_errors();

    int call_count(BackendOp op) const;
    void reset_counts();

    // Stores attr at apath as it stands (a new ino is given when attr.ino is 0), replacing any
    // entry there; parents are not checked.
    void put(const std::string& apath, const Attribute& attr);
    // The entry's record; false when there is none.
    bool lookup(const std::string& apath, Attribute* attr) const;
    // Replaces a file's content; its size follows, and its etag becomes etag.
    void set_content(const std::string& apath, const std::string& data, const std::string& etag);
    std::string content(const std::string& apath) const;
    std::vector<WarmupCall> warmups() const;

    void get_attr(const TovraRequestKey& req_key, Attribute* attr, raft::Closure* done) override;
    void set_attr(const TovraRequestKey& req_key, const InodeAttr& info, Attribute* attr,
                  raft::Closure* done) override;
    void create_file(const TovraRequestKey& req_key, Attribute* attr, raft::Closure* done) override;
    void create_special_file(const TovraRequestKey& req_key, Attribute* attr,
                             raft::Closure* done) override;
    void delete_file(const TovraRequestKey& req_key, raft::Closure* done) override;
    void delete_special_file(const TovraRequestKey& req_key, raft::Closure* done) override;
    void mkdir(const TovraRequestKey& req_key, Attribute* attr, bool create_parent,
               raft::Closure* done) override;
    void rmdir(const TovraRequestKey& req_key, bool recursive, raft::Closure* done) override;
    void readdir(const TovraRequestKey& req_key, ReaddirPage* page, raft::Closure* done) override;
    void rename(const TovraRequestKey& req_key, const Attribute& attr,
                const TovraRequestKey& t_req_key, raft::Closure* done) override;
    void read(const TovraRequestKey& req_key, const Attribute& attr, int64_t offset, uint64_t size,
              uint64_t replica_pick_seed, bool force_read_from_zobs, std::string* etag,
              base::IOBuf* buf, DataSource* source, raft::Closure* done) override;
    void warmup(const TovraRequestKey& req_key, uint64_t ino, ObjectType type,
                uint64_t lower_index, uint64_t upper_index, uint64_t replica_pick_seed) override;
    // BACKEND_CLIENT_TYPE_TOVRA: the double stands in for the cluster backend.
    BackendClientType type() const override { return BACKEND_CLIENT_TYPE_TOVRA; }
    // One block covering the range on "localhost" at tovrafs_data_transfer_port.
    base::Status get_location(const TovraRequestKey& req_key, off_t off, size_t len,
                              std::vector<TovraBlock>* blocks) override;

private:
    struct Entry {
        Attribute attr;
        std::string data;
    };
    struct Injection {
        int code = 0;
        std::string message;
        int remaining = 0;  // -1: every call
    };

    // Counts op and consumes an injected failure of it into *st; true when one was injected.
    // Caller holds _mutex.
    bool take_injection(BackendOp op, base::Status* st);
    // Runs done with st, inline or in a new zthread.
    void complete(raft::Closure* done, const base::Status& st);
    // One call of op: body runs on the tree under _mutex unless a failure is injected, and may
    // set the call's failure; then done completes.
    void run(BackendOp op, raft::Closure* done, const std::function<void(base::Status*)>& body);
    void create(BackendOp op, const std::string& apath, Attribute* attr, raft::Closure* done);
    void remove_file(BackendOp op, const std::string& apath, raft::Closure* done);

    // Caller holds _mutex for all of these.
    bool exists(const std::string& apath) const;
    bool is_dir(const std::string& apath) const;
    bool has_children(const std::string& apath) const;
    int check_parent(const std::string& apath) const;
    int create_entry(const std::string& apath, Attribute* attr);

    mutable std::mutex _mutex;
    bool _complete_inline = false;
    uint64_t _next_ino = 2;
    std::map<std::string, Entry> _entries;
    std::map<BackendOp, Injection> _injections;
    int _counts[static_cast<int>(BackendOp::COUNT)] = {};
    std::vector<WarmupCall> _warmups;
};

}  // namespace tovrafs
