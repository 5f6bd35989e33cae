// A small low-level file system for real-kernel tests: the root directory (inode 1) holds the
// regular files "file0" to "file9" (inodes 2 to 11), each with the same content. Files are opened
// with direct I/O, so every read and write reaches the file system; writes are recorded, not kept. Reads can be held at a gate to make
// them slow and concurrent. Thread-safe: served by any number of workers.

#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "fuselib/include/fuse_lowlevel.h"

namespace fuselib_test {

class TestFilesystem {
public:
    static const int kFileCount = 10;

    explicit TestFilesystem(std::string content = "hello from fuselib\n");

    // The operation table; the TestFilesystem itself is the session's userdata.
    const fuse_lowlevel_ops& ops() const { return ops_; }
    const std::string& content() const { return content_; }
    static std::string FileName(int index) { return "file" + std::to_string(index); }

    // From now on reads wait at the gate until ReleaseReads() (each wait gives up after 30 s).
    void HoldReads();
    void ReleaseReads();
    // Waits until count reads are held at the gate at once. False when that did not happen
    // within timeout_ms.
    bool WaitForHeldReads(int count, int timeout_ms);

    int reads() const;
    // Distinct threads that served requests, and those that served reads.
    size_t serving_threads() const;
    std::set<pid_t> read_threads() const;
    uint64_t forgotten_lookups() const;
    // The data of the last write, and whether it came in a descriptor buffer (spliced).
    std::string last_write() const;
    bool last_write_spliced() const;
    bool init_called() const;

private:
    static TestFilesystem* self(fuse_req_t req);
    static void init(void* userdata, fuse_conn_info* conn);
    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
    static void forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets);
    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* bufv, off_t off, fuse_file_info* fi);

    bool Stat(fuse_ino_t ino, struct stat* st) const;
    void NoteThread();

    fuse_lowlevel_ops ops_{};
    const std::string content_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int held_ = 0;
    int reads_ = 0;
    std::set<pid_t> threads_;
    std::set<pid_t> read_threads_;
    uint64_t forgotten_ = 0;
    std::string last_write_;
    bool last_write_spliced_ = false;
    bool init_called_ = false;
};

}  // namespace fuselib_test
