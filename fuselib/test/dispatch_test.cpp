#include <errno.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse_lowlevel.h"
#include "fuselib/lib/fuse_i.h"
#include "fuselib/test/fake_kernel.h"
#include "fuselib/test/log_capture.h"

namespace {

using fuselib_test::FakeKernel;
using fuselib_test::LogCapture;
using fuselib_test::Message;

const uint64_t kOffsetMax = 0x7fffffffffffffffULL;

// Records each operation call as one line of text and answers it with success (or nothing for
// the forgets).
struct Recorder {
    std::vector<std::string> calls;
    std::vector<fuse_req_t> requests;
    std::vector<uint64_t> forget_uniques;

    void Add(fuse_req_t req, const std::string& line) {
        calls.push_back(line);
        requests.push_back(req);
    }
    static Recorder* Of(fuse_req_t req) { return static_cast<Recorder*>(fuse_req_userdata(req)); }
};

std::string Fi(const fuse_file_info* fi) {
    if (!fi) return "nofi";
    return "fh=" + std::to_string(fi->fh) + " flags=" + std::to_string(fi->flags) +
           " owner=" + std::to_string(fi->lock_owner) + (fi->writepage ? " writepage" : "") +
           (fi->flush ? " flush" : "") + (fi->flock_release ? " flock_release" : "");
}

std::string Umask(fuse_req_t req) {
    return " umask=" + std::to_string(fuse_req_ctx(req)->umask);
}

fuse_lowlevel_ops RecordingOps() {
    fuse_lowlevel_ops ops{};
    ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        Recorder::Of(req)->Add(req, "lookup " + std::to_string(parent) + " " + name);
        fuse_reply_err(req, ENOENT);
    };
    ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t n) {
        Recorder::Of(req)->Add(req, "forget " + std::to_string(ino) + " " + std::to_string(n));
        Recorder::Of(req)->forget_uniques.push_back(req->unique);
        EXPECT_EQ(getpid(), fuse_req_ctx(req)->pid);
        fuse_reply_none(req);
    };
    ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Recorder::Of(req)->Add(req, "getattr " + std::to_string(ino) + " " + Fi(fi));
        fuse_reply_err(req, 0);
    };
    ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* st, int to_set, fuse_file_info* fi) {
        Recorder::Of(req)->Add(req, "setattr " + std::to_string(ino) + " mode=" + std::to_string(st->st_mode) +
                                        " size=" + std::to_string(st->st_size) +
                                        " mtime=" + std::to_string(st->st_mtim.tv_sec) + "." +
                                        std::to_string(st->st_mtim.tv_nsec) + " set=" + std::to_string(to_set) + " " +
                                        Fi(fi));
        fuse_reply_err(req, 0);
    };
    ops.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
        Recorder::Of(req)->Add(req, "mknod " + std::to_string(parent) + " " + name + " " + std::to_string(mode) + " " +
                                        std::to_string(rdev) + Umask(req));
        fuse_reply_err(req, 0);
    };
    ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
        Recorder::Of(req)->Add(req, "mkdir " + std::to_string(parent) + " " + name + " " + std::to_string(mode) +
                                        Umask(req));
        fuse_reply_err(req, 0);
    };
    ops.symlink = [](fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
        Recorder::Of(req)->Add(req, std::string("symlink ") + link + " " + std::to_string(parent) + " " + name);
        fuse_reply_err(req, 0);
    };
    ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
                    unsigned flags) {
        Recorder::Of(req)->Add(req, "rename " + std::to_string(parent) + " " + name + " " + std::to_string(newparent) +
                                        " " + newname + " " + std::to_string(flags));
        fuse_reply_err(req, 0);
    };
    ops.link = [](fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
        Recorder::Of(req)->Add(req, "link " + std::to_string(ino) + " " + std::to_string(newparent) + " " + newname);
        fuse_reply_err(req, 0);
    };
    ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
        Recorder::Of(req)->Add(req, "read " + std::to_string(ino) + " " + std::to_string(size) + "@" +
                                        std::to_string(off) + " " + Fi(fi));
        fuse_reply_err(req, 0);
    };
    ops.write = [](fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
        Recorder::Of(req)->Add(req, "write " + std::to_string(ino) + " " + std::string(buf, size) + "@" +
                                        std::to_string(off) + " " + Fi(fi));
        fuse_reply_write(req, size);
    };
    ops.release = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Recorder::Of(req)->Add(req, "release " + std::to_string(ino) + " " + Fi(fi));
        fuse_reply_err(req, 0);
    };
    ops.fsync = [](fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
        Recorder::Of(req)->Add(req, "fsync " + std::to_string(ino) + " " + std::to_string(datasync) + " " + Fi(fi));
        fuse_reply_err(req, 0);
    };
    ops.setxattr = [](fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
        Recorder::Of(req)->Add(req, "setxattr " + std::to_string(ino) + " " + name + " " + std::string(value, size) +
                                        " " + std::to_string(flags));
        fuse_reply_err(req, 0);
    };
    ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
        Recorder::Of(req)->Add(req, "create " + std::to_string(parent) + " " + name + " " + std::to_string(mode) + " " +
                                        Fi(fi) + Umask(req));
        fuse_reply_err(req, 0);
    };
    ops.getlk = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock) {
        Recorder::Of(req)->Add(req, "getlk " + std::to_string(ino) + " " + Fi(fi) + " type=" +
                                        std::to_string(lock->l_type) + " start=" + std::to_string(lock->l_start) +
                                        " len=" + std::to_string(lock->l_len) + " pid=" + std::to_string(lock->l_pid));
        fuse_reply_err(req, 0);
    };
    ops.setlk = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock, int sleep) {
        Recorder::Of(req)->Add(req, "setlk " + std::to_string(ino) + " start=" + std::to_string(lock->l_start) +
                                        " len=" + std::to_string(lock->l_len) + " sleep=" + std::to_string(sleep) +
                                        " " + Fi(fi));
        fuse_reply_err(req, 0);
    };
    ops.flock = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
        Recorder::Of(req)->Add(req, "flock " + std::to_string(ino) + " " + std::to_string(op) + " " + Fi(fi));
        fuse_reply_err(req, 0);
    };
    ops.ioctl = [](fuse_req_t req, fuse_ino_t ino, unsigned cmd, void* arg, fuse_file_info* fi, unsigned flags,
                   const void* in_buf, size_t in_size, size_t out_size) {
        Recorder::Of(req)->Add(req, "ioctl " + std::to_string(ino) + " " + std::to_string(cmd) + " " +
                                        std::to_string((uintptr_t)arg) + " " + std::to_string(flags) + " " +
                                        (in_buf ? std::string((const char*)in_buf, in_size) : "null") + " " +
                                        std::to_string(out_size) + " " + Fi(fi));
        fuse_reply_ioctl(req, 0, nullptr, 0);
    };
    ops.poll = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* ph) {
        Recorder::Of(req)->Add(req, "poll " + std::to_string(ino) + " events=" + std::to_string(fi->poll_events) +
                                        " kh=" + (ph ? std::to_string(ph->kh) : "null"));
        fuse_pollhandle_destroy(ph);
        fuse_reply_poll(req, 1);
    };
    ops.copy_file_range = [](fuse_req_t req, fuse_ino_t in, off_t off_in, fuse_file_info* fi_in, fuse_ino_t out,
                             off_t off_out, fuse_file_info* fi_out, size_t len, int flags) {
        Recorder::Of(req)->Add(req, "copy " + std::to_string(in) + "@" + std::to_string(off_in) + " fh" +
                                        std::to_string(fi_in->fh) + " -> " + std::to_string(out) + "@" +
                                        std::to_string(off_out) + " fh" + std::to_string(fi_out->fh) + " " +
                                        std::to_string(len) + " " + std::to_string(flags));
        fuse_reply_write(req, len);
    };
    return ops;
}

std::string Bytes(const void* p, size_t n) {
    return std::string((const char*)p, n);
}

template <typename T>
std::string Record(const T& record) {
    return Bytes(&record, sizeof(record));
}

class DispatchTest : public testing::Test {
protected:
    void Start(const fuse_lowlevel_ops& ops, uint32_t minor = 31, const std::vector<std::string>& args = {}) {
        kernel_.reset(new FakeKernel(ops, &recorder_, args));
        ASSERT_EQ(0, kernel_->Init(7, minor, 0).error());
    }
    // Sends opcode with a request body, serves it and returns what the operation recorded.
    std::string Dispatch(uint32_t opcode, uint64_t nodeid, const std::string& body, int* error = nullptr) {
        size_t before = recorder_.calls.size();
        Message reply = kernel_->CallBytes(opcode, nodeid, body.data(), body.size());
        if (error) *error = reply.error();
        return recorder_.calls.size() > before ? recorder_.calls.back() : "";
    }

    Recorder recorder_;
    std::unique_ptr<FakeKernel> kernel_;
};

TEST_F(DispatchTest, OnlyInitBeforeInitAndNeverAgain) {
    fuse_lowlevel_ops ops = RecordingOps();
    kernel_.reset(new FakeKernel(ops, &recorder_));
    EXPECT_EQ(-EIO, kernel_->CallBytes(FUSE_LOOKUP, 1, "x", 2).error());
    ASSERT_EQ(0, kernel_->Init().error());
    EXPECT_EQ(-EIO, kernel_->Init().error());
    EXPECT_EQ(-EIO, kernel_->Call(CUSE_INIT, 0).error());
    EXPECT_EQ(-ENOENT, kernel_->CallBytes(FUSE_LOOKUP, 1, "x", 2).error());
    EXPECT_EQ(1u, recorder_.calls.size());
}

TEST_F(DispatchTest, UnknownOpcodesAreNotImplemented) {
    Start(RecordingOps());
    for (uint32_t opcode : {0u, 7u, 19u, 48u, 51u, 4095u, 4097u, 5000u}) {
        EXPECT_EQ(-ENOSYS, kernel_->Call(opcode, 1).error()) << opcode;
    }
    EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(DispatchTest, AllowRootLetsOthersUseOnlyOpenFiles) {
    if (getuid() != 0) GTEST_SKIP() << "the test takes root as the mount's owner";
    Start(RecordingOps(), 31, {"-o", "allow_root"});
    fuse_read_in read{};
    read.size = 1;
    EXPECT_EQ(0, kernel_->Call(FUSE_READ, 2, read, "", 1000).error()) << "a read of an open file proceeds";
    EXPECT_EQ(-EACCES, kernel_->CallBytes(FUSE_LOOKUP, 1, "x", 2, "", 1000).error());
    EXPECT_EQ(-ENOENT, kernel_->CallBytes(FUSE_LOOKUP, 1, "x", 2, "", 0).error()) << "root proceeds";
}

TEST_F(DispatchTest, MissingOperationsGetTheLibrarysAnswers) {
    Start(fuse_lowlevel_ops{});
    fuse_open_in open{};
    for (uint32_t opcode : {FUSE_OPEN, FUSE_OPENDIR}) {
        Message m = kernel_->Call(opcode, 2, open);
        EXPECT_EQ(0, m.error());
        ASSERT_EQ(sizeof(fuse_open_out), m.body.size());
        EXPECT_EQ(0u, m.as<fuse_open_out>().fh);
    }
    fuse_release_in release{};
    EXPECT_EQ(0, kernel_->Call(FUSE_RELEASE, 2, release).error());
    EXPECT_EQ(0, kernel_->Call(FUSE_RELEASEDIR, 2, release).error());

    Message statfs = kernel_->Call(FUSE_STATFS, 1);
    ASSERT_EQ(sizeof(fuse_statfs_out), statfs.body.size());
    EXPECT_EQ(512u, statfs.as<fuse_statfs_out>().st.bsize);
    EXPECT_EQ(255u, statfs.as<fuse_statfs_out>().st.namelen);
    EXPECT_EQ(0u, statfs.as<fuse_statfs_out>().st.blocks);

    fuse_forget_in forget{};
    kernel_->Send(FUSE_FORGET, 2, forget);
    ASSERT_TRUE(kernel_->Serve());
    EXPECT_TRUE(kernel_->Quiet()) << "forgets are never answered";

    for (uint32_t opcode : {FUSE_GETATTR, FUSE_READLINK, FUSE_FLUSH, FUSE_ACCESS, FUSE_GETXATTR, FUSE_LSEEK}) {
        fuse_getattr_in zeros{};
        EXPECT_EQ(-ENOSYS, kernel_->Call(opcode, 2, zeros, std::string("n\0", 2)).error()) << opcode;
    }
}

TEST_F(DispatchTest, BatchForgetSplitsIntoSingleForgets) {
    Start(RecordingOps());
    struct {
        fuse_batch_forget_in header;
        fuse_forget_one one[3];
    } batch{};
    batch.header.count = 3;
    for (int i = 0; i < 3; i++) {
        batch.one[i].nodeid = 10 + i;
        batch.one[i].nlookup = i + 1;
    }
    uint64_t unique = kernel_->Send(FUSE_BATCH_FORGET, 0, batch);
    ASSERT_TRUE(kernel_->Serve());
    EXPECT_EQ((std::vector<std::string>{"forget 10 1", "forget 11 2", "forget 12 3"}), recorder_.calls);
    EXPECT_EQ((std::vector<uint64_t>{unique, unique, unique}), recorder_.forget_uniques)
        << "each forget gets a request of its own carrying the batch's id";
    EXPECT_TRUE(kernel_->Quiet());
}

TEST_F(DispatchTest, BatchForgetGoesWholeToForgetMulti) {
    fuse_lowlevel_ops ops = RecordingOps();
    ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
        Recorder::Of(req)->Add(req, "forget_multi " + std::to_string(count) + " " + std::to_string(forgets[1].ino));
        fuse_reply_none(req);
    };
    Start(ops);
    struct {
        fuse_batch_forget_in header;
        fuse_forget_one one[2];
    } batch{};
    batch.header.count = 2;
    batch.one[1].nodeid = 77;
    kernel_->Send(FUSE_BATCH_FORGET, 0, batch);
    ASSERT_TRUE(kernel_->Serve());
    EXPECT_EQ((std::vector<std::string>{"forget_multi 2 77"}), recorder_.calls);
    EXPECT_TRUE(kernel_->Quiet());
}

TEST_F(DispatchTest, LocksBecomeFlockOrPosixLocks) {
    Start(RecordingOps());
    struct Case {
        uint32_t opcode;
        uint32_t lk_flags;
        uint32_t type;
        uint64_t start, end;
        std::string expected;
    } cases[] = {
        {FUSE_SETLK, FUSE_LK_FLOCK, F_WRLCK, 0, 0, "flock 2 " + std::to_string(LOCK_EX | LOCK_NB)},
        {FUSE_SETLKW, FUSE_LK_FLOCK, F_WRLCK, 0, 0, "flock 2 " + std::to_string(LOCK_EX)},
        {FUSE_SETLKW, FUSE_LK_FLOCK, F_RDLCK, 0, 0, "flock 2 " + std::to_string(LOCK_SH)},
        {FUSE_SETLK, FUSE_LK_FLOCK, F_UNLCK, 0, 0, "flock 2 " + std::to_string(LOCK_UN | LOCK_NB)},
        {FUSE_SETLK, 0, F_WRLCK, 100, kOffsetMax, "setlk 2 start=100 len=0 sleep=0"},
        {FUSE_SETLKW, 0, F_RDLCK, 100, 199, "setlk 2 start=100 len=100 sleep=1"},
        {FUSE_GETLK, 0, F_RDLCK, 5, 5, "getlk 2 fh=9 flags=0 owner=33 type=0 start=5 len=1 pid=44"},
    };
    for (const Case& c : cases) {
        fuse_lk_in in{};
        in.fh = 9;
        in.owner = 33;
        in.lk.type = c.type;
        in.lk.start = c.start;
        in.lk.end = c.end;
        in.lk.pid = 44;
        in.lk_flags = c.lk_flags;
        std::string call = Dispatch(c.opcode, 2, Record(in));
        EXPECT_EQ(0u, call.find(c.expected)) << call;
    }
}

TEST_F(DispatchTest, DirectoryIoctlNeedsTheConnectionsConsent) {
    // At 7.17 directory ioctls are not offered, so nobody can want them.
    Start(RecordingOps(), 17);
    fuse_ioctl_in in{};
    in.flags = FUSE_IOCTL_DIR;
    int error = 0;
    EXPECT_EQ("", Dispatch(FUSE_IOCTL, 1, Record(in), &error));
    EXPECT_EQ(-ENOTTY, error);
}

TEST_F(DispatchTest, DecodesEachOpcodesRecord) {
    Start(RecordingOps());
    struct Case {
        uint32_t opcode;
        std::string body;
        std::string expected;
    };
    std::vector<Case> cases;

    fuse_getattr_in getattr{};
    cases.push_back({FUSE_GETATTR, Record(getattr), "getattr 2 nofi"});
    getattr.getattr_flags = FUSE_GETATTR_FH;
    getattr.fh = 5;
    cases.push_back({FUSE_GETATTR, Record(getattr), "getattr 2 fh=5 flags=0 owner=0"});

    fuse_setattr_in setattr{};
    setattr.valid = FATTR_MODE | FATTR_SIZE | FATTR_MTIME | FATTR_FH | FATTR_LOCKOWNER | FATTR_CTIME;
    setattr.fh = 6;
    setattr.mode = 0644;
    setattr.size = 99;
    setattr.mtime = 12;
    setattr.mtimensec = 34;
    cases.push_back({FUSE_SETATTR, Record(setattr),
                     "setattr 2 mode=420 size=99 mtime=12.34 set=" +
                         std::to_string(FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME |
                                        FUSE_SET_ATTR_CTIME) +
                         " fh=6 flags=0 owner=0"});

    fuse_mknod_in mknod{};
    mknod.mode = S_IFIFO | 0600;
    mknod.rdev = 7;
    mknod.umask = 022;
    cases.push_back({FUSE_MKNOD, Record(mknod) + std::string("fifo\0", 5),
                     "mknod 2 fifo " + std::to_string(S_IFIFO | 0600) + " 7 umask=18"});

    fuse_mkdir_in mkdir{};
    mkdir.mode = 0755;
    mkdir.umask = 077;
    cases.push_back({FUSE_MKDIR, Record(mkdir) + std::string("dir\0", 4), "mkdir 2 dir 493 umask=63"});

    cases.push_back({FUSE_SYMLINK, std::string("name\0target\0", 12), "symlink target 2 name"});

    fuse_rename_in rename{};
    rename.newdir = 3;
    cases.push_back({FUSE_RENAME, Record(rename) + std::string("old\0new\0", 8), "rename 2 old 3 new 0"});
    fuse_rename2_in rename2{};
    rename2.newdir = 4;
    rename2.flags = 1;
    cases.push_back({FUSE_RENAME2, Record(rename2) + std::string("a\0b\0", 4), "rename 2 a 4 b 1"});

    fuse_link_in link{};
    link.oldnodeid = 8;
    cases.push_back({FUSE_LINK, Record(link) + std::string("l\0", 2), "link 8 2 l"});

    fuse_read_in read{};
    read.fh = 3;
    read.size = 4096;
    read.offset = 8192;
    read.lock_owner = 11;
    read.flags = 2;
    cases.push_back({FUSE_READ, Record(read), "read 2 4096@8192 fh=3 flags=2 owner=11"});

    fuse_write_in write{};
    write.fh = 4;
    write.size = 5;
    write.offset = 10;
    write.write_flags = FUSE_WRITE_CACHE;
    write.lock_owner = 12;
    write.flags = 1;
    cases.push_back({FUSE_WRITE, Record(write) + "hello", "write 2 hello@10 fh=4 flags=1 owner=12 writepage"});

    fuse_release_in release{};
    release.fh = 5;
    release.flags = 2;
    release.release_flags = FUSE_RELEASE_FLUSH | FUSE_RELEASE_FLOCK_UNLOCK;
    release.lock_owner = 13;
    cases.push_back({FUSE_RELEASE, Record(release), "release 2 fh=5 flags=2 owner=13 flush flock_release"});

    fuse_fsync_in fsync{};
    fsync.fh = 6;
    fsync.fsync_flags = 1;
    cases.push_back({FUSE_FSYNC, Record(fsync), "fsync 2 1 fh=6 flags=0 owner=0"});

    // The 7.31 record is 8 bytes: size and flags.
    uint32_t setxattr[2] = {3, 1};
    cases.push_back({FUSE_SETXATTR, Bytes(setxattr, 8) + std::string("user.x\0val", 10), "setxattr 2 user.x val 1"});

    fuse_create_in create{};
    create.flags = 0101;
    create.mode = 0640;
    create.umask = 2;
    cases.push_back({FUSE_CREATE, Record(create) + std::string("new\0", 4),
                     "create 2 new 416 fh=0 flags=65 owner=0 umask=2"});

    fuse_ioctl_in ioctl{};
    ioctl.fh = 7;
    ioctl.cmd = 42;
    ioctl.arg = 0x1000;
    ioctl.in_size = 3;
    ioctl.out_size = 8;
    cases.push_back({FUSE_IOCTL, Record(ioctl) + "abc", "ioctl 2 42 4096 0 abc 8 fh=7 flags=0 owner=0"});
    ioctl.in_size = 0;
    cases.push_back({FUSE_IOCTL, Record(ioctl), "ioctl 2 42 4096 0 null 8 fh=7 flags=0 owner=0"});

    fuse_poll_in poll{};
    poll.kh = 99;
    poll.events = 5;
    cases.push_back({FUSE_POLL, Record(poll), "poll 2 events=5 kh=null"});
    poll.flags = FUSE_POLL_SCHEDULE_NOTIFY;
    cases.push_back({FUSE_POLL, Record(poll), "poll 2 events=5 kh=99"});

    fuse_copy_file_range_in copy{};
    copy.fh_in = 1;
    copy.off_in = 2;
    copy.nodeid_out = 3;
    copy.fh_out = 4;
    copy.off_out = 5;
    copy.len = 6;
    copy.flags = 0;
    cases.push_back({FUSE_COPY_FILE_RANGE, Record(copy), "copy 2@2 fh1 -> 3@5 fh4 6 0"});

    for (const Case& c : cases) {
        int error = 1;
        EXPECT_EQ(c.expected, Dispatch(c.opcode, 2, c.body, &error)) << "opcode " << c.opcode;
        EXPECT_EQ(0, error) << "opcode " << c.opcode;
    }
}

TEST_F(DispatchTest, OldProtocolsUseTheShortRecords) {
    Start(RecordingOps(), 8);
    uint32_t mknod[2] = {S_IFIFO | 0600, 7};
    EXPECT_EQ("mknod 2 p " + std::to_string(S_IFIFO | 0600) + " 7 umask=0",
              Dispatch(FUSE_MKNOD, 2, Bytes(mknod, 8) + std::string("p\0", 2)));
    uint32_t create[2] = {0, 0600};
    EXPECT_EQ("create 2 c 384 fh=0 flags=0 owner=0 umask=0",
              Dispatch(FUSE_CREATE, 2, Bytes(create, 8) + std::string("c\0", 2)));
    fuse_write_in write{};
    write.size = 2;
    write.lock_owner = 12;  // not part of the old 24-byte record
    EXPECT_EQ("write 2 ok@0 fh=0 flags=0 owner=0", Dispatch(FUSE_WRITE, 2, Bytes(&write, 24) + "ok"));
    fuse_read_in read{};
    read.size = 1;
    read.lock_owner = 12;
    EXPECT_EQ("read 2 1@0 fh=0 flags=0 owner=0", Dispatch(FUSE_READ, 2, Record(read)));
}

struct WriteBufState {
    std::string data;
    off_t off = -1;
    uint64_t fh = 0;
};

TEST_F(DispatchTest, WriteBufGetsTheDataAsAVector) {
    static WriteBufState state;
    fuse_lowlevel_ops ops{};
    ops.write_buf = [](fuse_req_t req, fuse_ino_t, fuse_bufvec* bufv, off_t off, fuse_file_info* fi) {
        std::string data(fuse_buf_size(bufv), '\0');
        fuse_bufvec dst = FUSE_BUFVEC_INIT(data.size());
        dst.buf[0].mem = &data[0];
        ssize_t copied = fuse_buf_copy(&dst, bufv, (fuse_buf_copy_flags)0);
        state.data = data.substr(0, copied > 0 ? copied : 0);
        state.off = off;
        state.fh = fi->fh;
        fuse_reply_write(req, copied);
    };
    Start(ops);
    fuse_write_in write{};
    write.fh = 8;
    write.offset = 64;
    write.size = 4;
    Message m = kernel_->Call(FUSE_WRITE, 2, write, "dataTRAILING");
    EXPECT_EQ(0, m.error());
    EXPECT_EQ(4u, m.as<fuse_write_out>().size);
    EXPECT_EQ("data", state.data) << "the vector is cut to the record's size";
    EXPECT_EQ(64, state.off);
    EXPECT_EQ(8u, state.fh);

    LogCapture log;
    write.size = 100;
    EXPECT_EQ(-EIO, kernel_->Call(FUSE_WRITE, 2, write, "short").error());
    EXPECT_EQ("fuse: do_write_buf: buffer size too small\n", log.text());
}

struct SplicedWrite {
    bool was_descriptor = false;
    size_t size = 0;
    std::string consumed;
    size_t take = 0;  // bytes write_buf consumes
};

TEST_F(DispatchTest, LargeWriteIsSplicedAndLeftoversAreCleared) {
    static SplicedWrite state;
    fuse_lowlevel_ops ops{};
    ops.write_buf = [](fuse_req_t req, fuse_ino_t, fuse_bufvec* bufv, off_t, fuse_file_info*) {
        state.was_descriptor = (bufv->buf[0].flags & FUSE_BUF_IS_FD) != 0;
        state.size = fuse_buf_size(bufv);
        std::string data(state.take, '\0');
        fuse_bufvec dst = FUSE_BUFVEC_INIT(data.size());
        dst.buf[0].mem = &data[0];
        ssize_t copied = fuse_buf_copy(&dst, bufv, (fuse_buf_copy_flags)0);
        state.consumed = data.substr(0, copied > 0 ? copied : 0);
        fuse_reply_write(req, state.consumed.size());
    };
    ops.lookup = [](fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOENT); };
    Start(ops);
    ASSERT_NE(0u, kernel_->session()->conn.want & FUSE_CAP_SPLICE_READ);

    const size_t size = getpagesize() + 100;
    std::string data(size, 'w');
    data[0] = 'A';
    data[size / 2] = 'M';
    fuse_write_in write{};
    write.size = size;
    state.take = size / 2 + 1;
    Message m = kernel_->Call(FUSE_WRITE, 2, write, data);
    EXPECT_EQ(state.take, m.as<fuse_write_out>().size);
    EXPECT_TRUE(state.was_descriptor) << "the data stayed in the pipe";
    EXPECT_EQ(size, state.size);
    EXPECT_EQ(data.substr(0, state.take), state.consumed);
    EXPECT_EQ(nullptr, pthread_getspecific(kernel_->session()->pipe_key)) << "half-read data must not linger";

    EXPECT_EQ(-ENOENT, kernel_->CallBytes(FUSE_LOOKUP, 1, "x", 2).error()) << "the next request is intact";

    // A small write is copied into memory at once.
    fuse_write_in small{};
    small.size = 3;
    state.take = 3;
    EXPECT_EQ(3u, kernel_->Call(FUSE_WRITE, 2, small, "abc").as<fuse_write_out>().size);
    EXPECT_FALSE(state.was_descriptor);
    EXPECT_EQ("abc", state.consumed);
}

TEST_F(DispatchTest, UnmatchedNotifyReplyIsDroppedQuietly) {
    fuse_lowlevel_ops ops = RecordingOps();
    ops.retrieve_reply = [](fuse_req_t req, void*, fuse_ino_t, off_t, fuse_bufvec*) {
        Recorder::Of(req)->Add(req, "retrieve_reply");
        fuse_reply_none(req);
    };
    Start(ops);
    fuse_notify_retrieve_in in{};
    kernel_->Send(FUSE_NOTIFY_REPLY, 2, in, "", 12345);
    ASSERT_TRUE(kernel_->Serve());
    EXPECT_TRUE(kernel_->Quiet());
    EXPECT_TRUE(recorder_.calls.empty());
    EXPECT_EQ(&kernel_->session()->list, kernel_->session()->list.next) << "the request was ended";
}

TEST_F(DispatchTest, DebugTracesRequestsAndReplies) {
    Start(RecordingOps(), 31, {"-o", "debug"});
    LogCapture log;
    uint64_t unique = kernel_->SendBytes(FUSE_LOOKUP, 1, "x", 2);
    ASSERT_TRUE(kernel_->Serve());
    std::string u = std::to_string(unique);
    EXPECT_TRUE(log.contains("unique: " + u + ", opcode: LOOKUP (1), nodeid: 1, insize: 42, pid: " +
                             std::to_string(getpid()) + "\n"))
        << log.text();
    EXPECT_TRUE(log.contains("   unique: " + u + ", error: -2 (No such file or directory), outsize: 16\n"))
        << log.text();
}

}  // namespace
