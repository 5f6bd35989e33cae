// A path-based file system (the memory file system, or the test's edit of its table) served
// through the fake kernel, with helpers that speak the protocol: Lookup, Getattr, Open, Create,
// Read, Release, Unlink, Readdir. Requests are served in the test's thread.

#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse.h"
#include "fuselib/test/fake_kernel.h"
#include "fuselib/test/memory_filesystem.h"

namespace fuselib_test {

// Makes a handle from args (after the program name); null when fuse_new refuses.
inline struct fuse* NewFuse(const struct fuse_operations& op, void* data, std::vector<std::string> options) {
    std::vector<std::string> all = {"highlevel_test"};
    all.insert(all.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    struct fuse_args args = FUSE_ARGS_INIT((int)argv.size(), argv.data());
    struct fuse* f = fuse_new(&args, &op, sizeof(op), data);
    fuse_opt_free_args(&args);
    return f;
}

class HighLevelTest : public testing::Test {
protected:
    void TearDown() override {
        if (kernel_) {
            for (auto& dir : open_dirs_) ReleaseDir(dir.first, dir.second);
        }
        open_dirs_.clear();
        kernel_.reset();
        if (f_) fuse_destroy(f_);
    }

    // Mounts the memory file system (with edit applied to its table) on the fake kernel and
    // negotiates INIT.
    void Make(std::vector<std::string> options = {}, MemoryFilesystem::Options fs_options = Recording(),
              std::function<void(struct fuse_operations*)> edit = {}) {
        fs_.reset(new MemoryFilesystem(fs_options));
        fs_->set_configure(configure_);
        struct fuse_operations op = fs_->operations();
        if (edit) edit(&op);
        f_ = NewFuse(op, fs_.get(), options);
        ASSERT_NE(nullptr, f_);
        kernel_.reset(new FakeKernel(fuse_get_session(f_)));
        Message init = kernel_->Init(7, 31, FUSE_POSIX_LOCKS | FUSE_FLOCK_LOCKS | FUSE_DO_READDIRPLUS);
        ASSERT_EQ(0, init.error());
    }

    static MemoryFilesystem::Options Recording() {
        MemoryFilesystem::Options options;
        options.record_calls = true;
        return options;
    }

    // LOOKUP; the entry, or its error in *error.
    fuse_entry_out Lookup(uint64_t parent, const std::string& name, int* error = nullptr) {
        Message reply = kernel_->CallBytes(FUSE_LOOKUP, parent, name.c_str(), name.size() + 1);
        if (error) *error = reply.error();
        return reply.as<fuse_entry_out>();
    }
    uint64_t LookupId(uint64_t parent, const std::string& name) {
        int error = 0;
        fuse_entry_out entry = Lookup(parent, name, &error);
        EXPECT_EQ(0, error) << name;
        return entry.nodeid;
    }

    Message Getattr(uint64_t ino, uint64_t fh = 0, bool with_fh = false) {
        fuse_getattr_in in{};
        if (with_fh) {
            in.getattr_flags = FUSE_GETATTR_FH;
            in.fh = fh;
        }
        return kernel_->Call(FUSE_GETATTR, ino, in);
    }

    uint64_t Open(uint64_t ino, uint32_t flags = O_RDWR, fuse_open_out* out = nullptr) {
        fuse_open_in in{};
        in.flags = flags;
        Message reply = kernel_->Call(FUSE_OPEN, ino, in);
        EXPECT_EQ(0, reply.error());
        if (out) *out = reply.as<fuse_open_out>();
        return reply.as<fuse_open_out>().fh;
    }

    // CREATE; the entry's node id and the handle.
    uint64_t Create(uint64_t parent, const std::string& name, uint64_t* fh) {
        fuse_create_in in{};
        in.flags = O_RDWR | O_CREAT;
        in.mode = S_IFREG | 0644;
        Message reply = kernel_->Call(FUSE_CREATE, parent, in, name + std::string(1, '\0'));
        EXPECT_EQ(0, reply.error()) << name;
        struct Answer {
            fuse_entry_out entry;
            fuse_open_out open;
        } answer = reply.as<Answer>();
        *fh = answer.open.fh;
        return answer.entry.nodeid;
    }

    Message Read(uint64_t ino, uint64_t fh, uint64_t offset, uint32_t size) {
        fuse_read_in in{};
        in.fh = fh;
        in.offset = offset;
        in.size = size;
        return kernel_->Call(FUSE_READ, ino, in);
    }

    Message Release(uint64_t ino, uint64_t fh, bool flush = false, uint64_t owner = 0) {
        fuse_release_in in{};
        in.fh = fh;
        in.release_flags = flush ? FUSE_RELEASE_FLUSH : 0;
        in.lock_owner = owner;
        return kernel_->Call(FUSE_RELEASE, ino, in);
    }

    Message Unlink(uint64_t parent, const std::string& name) {
        return kernel_->CallBytes(FUSE_UNLINK, parent, name.c_str(), name.size() + 1);
    }

    // OPENDIR; the handle is released again when the test ends.
    uint64_t OpenDir(uint64_t ino) {
        fuse_open_in in{};
        Message reply = kernel_->Call(FUSE_OPENDIR, ino, in);
        EXPECT_EQ(0, reply.error());
        uint64_t fh = reply.as<fuse_open_out>().fh;
        if (!reply.error()) open_dirs_.push_back({ino, fh});
        return fh;
    }

    Message ReleaseDir(uint64_t ino, uint64_t fh) {
        fuse_release_in in{};
        in.fh = fh;
        return kernel_->Call(FUSE_RELEASEDIR, ino, in);
    }

    Message Readdir(uint64_t ino, uint64_t fh, uint64_t offset, uint32_t size, uint32_t opcode = FUSE_READDIR) {
        fuse_read_in in{};
        in.fh = fh;
        in.offset = offset;
        in.size = size;
        return kernel_->Call(opcode, ino, in);
    }

    // The names in a READDIR answer.
    static std::vector<std::string> Names(const Message& reply) {
        std::vector<std::string> names;
        const char* p = reply.body.data();
        size_t left = reply.body.size();
        while (left >= sizeof(fuse_dirent)) {
            const fuse_dirent* d = (const fuse_dirent*)p;
            names.emplace_back(d->name, d->namelen);
            size_t len = FUSE_DIRENT_ALIGN(sizeof(fuse_dirent) + d->namelen);
            p += len;
            left -= len;
        }
        return names;
    }

    int CountCalls(const std::string& prefix) {
        int n = 0;
        for (auto& line : fs_->calls()) n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    bool Called(const std::string& line) {
        for (auto& call : fs_->calls()) {
            if (call == line) return true;
        }
        return false;
    }

    std::unique_ptr<MemoryFilesystem> fs_;
    struct fuse* f_ = nullptr;
    std::unique_ptr<FakeKernel> kernel_;
    void (*configure_)(struct fuse_config* cfg) = nullptr;  // applied in the file system's init
    std::vector<std::pair<uint64_t, uint64_t>> open_dirs_;
};

}  // namespace fuselib_test
