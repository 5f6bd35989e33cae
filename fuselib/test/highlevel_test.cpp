// The path-based layer through the fake kernel: options of fuse_new, lookups, attributes, name
// operations with hidden files, reads with lent buffers, directory listings, record locks and the
// library's answers for missing operations.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse.h"
#include "fuselib/lib/fuse_handlers.h"
#include "fuselib/lib/fuse_i.h"
#include "fuselib/test/fake_kernel.h"
#include "fuselib/test/highlevel_fixture.h"
#include "fuselib/test/log_capture.h"
#include "fuselib/test/memory_filesystem.h"
#include "fuselib/test/process_util.h"

namespace {

using fuselib_test::FakeKernel;
using fuselib_test::LogCapture;
using fuselib_test::MemoryFilesystem;
using fuselib_test::Message;

const uint64_t kOffsetMax = 0x7fffffffffffffffULL;

using fuselib_test::HighLevelTest;
using fuselib_test::NewFuse;

TEST(FuseNewTest, VersionsAndRefusedOptions) {
    EXPECT_EQ(39, fuse_version());
    EXPECT_STREQ("3.9.2", fuse_pkgversion());

    MemoryFilesystem fs;
    LogCapture log;
    EXPECT_EQ(nullptr, NewFuse(fs.operations(), &fs, {"-o", "no_such_option"}));
    EXPECT_TRUE(log.contains("no_such_option")) << log.text();

    EXPECT_EQ(nullptr, NewFuse(fs.operations(), &fs, {"-o", "modules=nosuch"}));
    EXPECT_TRUE(log.contains("fuse: dlopen(")) << log.text();
    EXPECT_TRUE(log.contains("libfusemod_nosuch.so) failed: ")) << log.text();

    EXPECT_EQ(nullptr, NewFuse(fs.operations(), &fs, {"-o", "modules=../evil"}));
    EXPECT_TRUE(log.contains("fuse: invalid module name: ../evil")) << log.text();
}

TEST(FuseNewTest, OptionsFillTheConfiguration) {
    MemoryFilesystem fs;
    struct Case {
        std::vector<std::string> options;
        std::function<void(const struct fuse_config&)> check;
    } cases[] = {
        {{}, [](const struct fuse_config& c) {
             EXPECT_EQ(1.0, c.entry_timeout);
             EXPECT_EQ(1.0, c.attr_timeout);
             EXPECT_EQ(0.0, c.negative_timeout);
             EXPECT_EQ(1.0, c.ac_attr_timeout);
             EXPECT_EQ(10, c.intr_signal);
             EXPECT_EQ(0, c.remember);
         }},
        {{"-o", "attr_timeout=2.5"}, [](const struct fuse_config& c) { EXPECT_EQ(2.5, c.ac_attr_timeout); }},
        {{"-o", "attr_timeout=2.5,ac_attr_timeout=0"}, [](const struct fuse_config& c) {
             EXPECT_EQ(0.0, c.ac_attr_timeout);
             EXPECT_EQ(1, c.ac_attr_timeout_set);
         }},
        {{"-o", "umask=022,uid=1000,gid=7"}, [](const struct fuse_config& c) {
             EXPECT_EQ(1, c.set_mode);
             EXPECT_EQ(022u, c.umask);
             EXPECT_EQ(1, c.set_uid);
             EXPECT_EQ(1000u, c.uid);
             EXPECT_EQ(7u, c.gid);
         }},
        {{"-o", "noforget"}, [](const struct fuse_config& c) { EXPECT_EQ(-1, c.remember); }},
        {{"-o", "remember=30,kernel_cache,auto_cache,noauto_cache"}, [](const struct fuse_config& c) {
             EXPECT_EQ(30, c.remember);
             EXPECT_EQ(1, c.kernel_cache);
             EXPECT_EQ(0, c.auto_cache);
         }},
    };
    for (auto& c : cases) {
        struct fuse* f = NewFuse(fs.operations(), &fs, c.options);
        ASSERT_NE(nullptr, f);
        c.check(f->conf);
        fuse_destroy(f);
    }
}

TEST(FuseNewTest, DebugReachesTheLibraryAndTheSession) {
    MemoryFilesystem fs;
    LogCapture log;
    struct fuse* f = NewFuse(fs.operations(), &fs, {"-d"});
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, f->conf.debug);
    EXPECT_EQ(1, f->fs->debug);
    EXPECT_EQ(1, fuse_get_session(f)->debug);
    EXPECT_TRUE(log.contains("nullpath_ok: 0\n"));
    fuse_destroy(f);
}

TEST(FuseNewTest, TheOlderFormPrintsHelpAndCreatesNothing) {
    MemoryFilesystem fs;
    std::vector<std::string> all = {"prog", "--help", "-o", "modules=subdir"};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    struct fuse_args args = FUSE_ARGS_INIT((int)argv.size(), argv.data());
    struct fuse_operations op = fs.operations();
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, fuse_new_30(&args, &op, sizeof(op), &fs));
    std::string help = testing::internal::GetCapturedStdout();
    fuse_opt_free_args(&args);
    EXPECT_NE(std::string::npos, help.find("    -o kernel_cache        cache files in kernel\n")) << help;
    EXPECT_NE(std::string::npos,
              help.find("    -o modules=M1[:M2...]  names of modules to push onto filesystem stack\n"));
    EXPECT_NE(std::string::npos, help.find("    -o allow_other         allow access by all users\n"));
    EXPECT_NE(std::string::npos, help.find("\nOptions for iconv module:\n"));
    EXPECT_NE(std::string::npos, help.find("    -o subdir=DIR\t    prepend this directory to all paths (mandatory)\n"));
    // Named in modules=, subdir's help comes a second time.
    size_t first = help.find("\nOptions for subdir module:\n");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, help.find("\nOptions for subdir module:\n", first + 1));
}

TEST_F(HighLevelTest, LookupOfDotAndDotDotResolvesTheDirectoriesThemselves) {
    Make();
    ASSERT_EQ(0, fs_->MakeDirectory("/d"));
    uint64_t d = LookupId(FUSE_ROOT_ID, "d");
    EXPECT_EQ(d, LookupId(d, "."));
    pthread_mutex_lock(&f_->lock);
    EXPECT_EQ(2u, get_node(f_, d)->nlookup) << "a lookup of . counts";
    pthread_mutex_unlock(&f_->lock);
    EXPECT_EQ((uint64_t)FUSE_ROOT_ID, LookupId(d, ".."));
    EXPECT_EQ((uint64_t)FUSE_ROOT_ID, LookupId(FUSE_ROOT_ID, "..")) << "the root is its own parent";
}

TEST_F(HighLevelTest, MissingNamesGiveNegativeEntriesOnlyWithANegativeTimeout) {
    Make();
    int error = 0;
    Lookup(FUSE_ROOT_ID, "missing", &error);
    EXPECT_EQ(-ENOENT, error);
    TearDown();
    f_ = nullptr;

    Make({"-o", "negative_timeout=5"});
    fuse_entry_out entry = Lookup(FUSE_ROOT_ID, "missing", &error);
    EXPECT_EQ(0, error);
    EXPECT_EQ(0u, entry.nodeid);
    EXPECT_EQ(5u, entry.entry_valid);
}

TEST_F(HighLevelTest, OwnerAndModeOptionsOverrideEveryFile) {
    Make({"-o", "umask=022,uid=1000"});
    ASSERT_EQ(0, fs_->WriteFile("/f", "x"));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    fuse_attr_out attr = Getattr(ino).as<fuse_attr_out>();
    EXPECT_EQ((uint32_t)(S_IFREG | 0755), attr.attr.mode);
    EXPECT_EQ(1000u, attr.attr.uid);
    EXPECT_EQ(ino, attr.attr.ino) << "the node id, not the file system's inode";
}

TEST_F(HighLevelTest, SetattrAppliesModeBeforeSizeAndStopsAtTheFirstFailure) {
    Make();
    ASSERT_EQ(0, fs_->WriteFile("/f", "0123456789"));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    fs_->ClearCalls();
    fuse_setattr_in in{};
    in.valid = FATTR_MODE | FATTR_SIZE | FATTR_ATIME | FATTR_MTIME | FATTR_ATIME_NOW | FATTR_MTIME_NOW;
    in.mode = S_IFREG | 0600;
    in.size = 3;
    Message reply = kernel_->Call(FUSE_SETATTR, ino, in);
    ASSERT_EQ(0, reply.error());
    EXPECT_EQ(3u, reply.as<fuse_attr_out>().attr.size);
    std::vector<std::string> expected = {"chmod /f", "truncate /f 3",
                                         "utimens /f " + std::to_string(UTIME_NOW) + " " + std::to_string(UTIME_NOW),
                                         "getattr /f"};
    EXPECT_EQ(expected, fs_->calls());
    TearDown();
    f_ = nullptr;

    Make({}, Recording(), [](struct fuse_operations* op) { op->chmod = nullptr; });
    ASSERT_EQ(0, fs_->WriteFile("/f", "0123456789"));
    ino = LookupId(FUSE_ROOT_ID, "f");
    fs_->ClearCalls();
    EXPECT_EQ(-ENOSYS, kernel_->Call(FUSE_SETATTR, ino, in).error());
    EXPECT_EQ(0, CountCalls("truncate")) << "nothing after the failed step";
}

TEST_F(HighLevelTest, MknodOfARegularFileCreatesAndReleasesIt) {
    Make();
    fuse_mknod_in in{};
    in.mode = S_IFREG | 0644;
    Message reply = kernel_->Call(FUSE_MKNOD, FUSE_ROOT_ID, in, std::string("new") + '\0');
    ASSERT_EQ(0, reply.error());
    EXPECT_EQ(1, CountCalls("create /new"));
    EXPECT_EQ(1, CountCalls("release /new"));
    EXPECT_EQ(0, CountCalls("mknod"));
    EXPECT_EQ(0, fs_->open_files());
    TearDown();
    f_ = nullptr;

    Make({}, Recording(), [](struct fuse_operations* op) { op->create = nullptr; });
    ASSERT_EQ(0, kernel_->Call(FUSE_MKNOD, FUSE_ROOT_ID, in, std::string("new") + '\0').error());
    EXPECT_EQ(1, CountCalls("mknod /new"));
}

TEST_F(HighLevelTest, ReadlinkIsCutAtTheLastByteOfItsBuffer) {
    Make();
    ASSERT_EQ(0, fs_->MakeSymlink(std::string(5000, 't'), "/long"));
    ASSERT_EQ(0, fs_->MakeSymlink("short/target", "/short"));
    Message reply = kernel_->Call(FUSE_READLINK, LookupId(FUSE_ROOT_ID, "long"));
    ASSERT_EQ(0, reply.error());
    EXPECT_EQ(std::string(4096, 't'), reply.body);
    EXPECT_EQ("short/target", kernel_->Call(FUSE_READLINK, LookupId(FUSE_ROOT_ID, "short")).body);
}

TEST_F(HighLevelTest, ExtendedAttributeSizeQueriesReplyTheLength) {
    Make({}, Recording(), [](struct fuse_operations* op) {
        op->getxattr = [](const char*, const char*, char* value, size_t size) -> int {
            if (size == 0) return 12;
            if (size < 12) return -ERANGE;
            memcpy(value, "twelve bytes", 12);
            return 12;
        };
    });
    fuse_getxattr_in in{};
    Message sized = kernel_->Call(FUSE_GETXATTR, FUSE_ROOT_ID, in, std::string("user.x") + '\0');
    ASSERT_EQ(0, sized.error());
    EXPECT_EQ(12u, sized.as<fuse_getxattr_out>().size);
    in.size = 64;
    EXPECT_EQ("twelve bytes", kernel_->Call(FUSE_GETXATTR, FUSE_ROOT_ID, in, std::string("user.x") + '\0').body);
    in.size = 4;
    EXPECT_EQ(-ERANGE, kernel_->Call(FUSE_GETXATTR, FUSE_ROOT_ID, in, std::string("user.x") + '\0').error());
    EXPECT_EQ(-ENOSYS, kernel_->Call(FUSE_LISTXATTR, FUSE_ROOT_ID, in).error());
}

TEST_F(HighLevelTest, LentReadBuffersAreReleasedOnceAfterEveryReply) {
    Make();
    std::string data(3 << 20, 'a');
    data[(1 << 20) - 1] = 'b';
    data[1 << 20] = 'c';
    ASSERT_EQ(0, fs_->WriteFile("/f", data));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    uint64_t fh = Open(ino);

    Message across = Read(ino, fh, (1 << 20) - 2, 4);
    ASSERT_EQ(0, across.error());
    EXPECT_EQ("abca", across.body) << "two lent chunks in one reply";
    EXPECT_EQ("", Read(ino, fh, data.size() + 10, 4096).body) << "end of file";
    EXPECT_EQ(2, fs_->read_buf_calls());
    EXPECT_EQ(2, fs_->unref_calls());
    EXPECT_EQ(0, fs_->ref_calls());
}

TEST_F(HighLevelTest, AFailedReadStillReleasesTheVectorItLeft) {
    static int unrefs;
    unrefs = 0;
    Make({}, Recording(), [](struct fuse_operations* op) {
        op->read_buf = [](const char*, struct fuse_bufvec** bufp, size_t, off_t, struct fuse_file_info*) -> int {
            struct fuse_bufvec* v = (struct fuse_bufvec*)calloc(1, sizeof(struct fuse_bufvec));
            v->count = 1;
            v->ops.unref = [](struct fuse_bufvec* bufv) {
                unrefs++;
                free(bufv);
            };
            *bufp = v;
            return -EIO;
        };
    });
    ASSERT_EQ(0, fs_->WriteFile("/f", "x"));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    EXPECT_EQ(-EIO, Read(ino, Open(ino), 0, 10).error());
    EXPECT_EQ(1, unrefs);
}

TEST_F(HighLevelTest, APlainReadIsServedThroughALibraryBuffer) {
    MemoryFilesystem::Options options = Recording();
    options.use_read_buf = false;
    Make({}, options);
    ASSERT_EQ(0, fs_->WriteFile("/f", "plain data"));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    uint64_t fh = Open(ino);
    EXPECT_EQ("data", Read(ino, fh, 6, 100).body);
    EXPECT_EQ(0, fs_->read_buf_calls());
}

TEST_F(HighLevelTest, ContextInsideAnOperationNamesTheCallerAndThePrivateData) {
    struct Seen {
        uid_t uid;
        gid_t gid;
        void* data;
    };
    static Seen seen;
    Make({}, Recording(), [](struct fuse_operations* op) {
        op->getattr = [](const char*, struct stat* st, struct fuse_file_info*) -> int {
            struct fuse_context* c = fuse_get_context();
            seen = {c->uid, c->gid, c->private_data};
            memset(st, 0, sizeof(*st));
            st->st_mode = S_IFDIR | 0755;
            return 0;
        };
    });
    fuse_getattr_in in{};
    kernel_->Call(FUSE_GETATTR, FUSE_ROOT_ID, in, "", 4242);
    EXPECT_EQ(4242u, seen.uid);
    EXPECT_EQ(4242u, seen.gid);
    EXPECT_EQ(fs_.get(), seen.data);
    std::thread([] { EXPECT_EQ(nullptr, fuse_get_context()); }).join();
}

TEST_F(HighLevelTest, AnOpenFileRemovedIsHiddenUntilItsLastRelease) {
    Make();
    uint64_t fh = 0;
    uint64_t ino = Create(FUSE_ROOT_ID, "open", &fh);
    ASSERT_EQ(0, Unlink(FUSE_ROOT_ID, "open").error());

    std::vector<std::string> names = fs_->List("/");
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(0u, names[0].find(".fuse_hidden"));
    EXPECT_EQ(12u + 16u, names[0].size()) << names[0];
    EXPECT_EQ(0u, Getattr(ino, fh, true).as<fuse_attr_out>().attr.nlink) << "one link fewer";
    int error = 0;
    Lookup(FUSE_ROOT_ID, "open", &error);
    EXPECT_EQ(-ENOENT, error);

    ASSERT_EQ(0, Release(ino, fh).error());
    EXPECT_TRUE(fs_->List("/").empty());
}

TEST_F(HighLevelTest, RenamingOntoAnOpenFileHidesItButExchangeDoesNot) {
    Make();
    ASSERT_EQ(0, fs_->WriteFile("/source", "new"));
    uint64_t fh = 0;
    uint64_t target = Create(FUSE_ROOT_ID, "target", &fh);
    LookupId(FUSE_ROOT_ID, "source");
    fuse_rename2_in in{};
    in.newdir = FUSE_ROOT_ID;
    Message reply = kernel_->Call(FUSE_RENAME2, FUSE_ROOT_ID, in, std::string("source") + '\0' + "target" + '\0');
    ASSERT_EQ(0, reply.error());
    std::vector<std::string> names = fs_->List("/");
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(0u, names[0].find(".fuse_hidden"));
    EXPECT_EQ("target", names[1]);
    Release(target, fh);
    EXPECT_EQ(std::vector<std::string>{"target"}, fs_->List("/"));

    ASSERT_EQ(0, fs_->WriteFile("/other", "o"));
    uint64_t other = LookupId(FUSE_ROOT_ID, "other");
    uint64_t renamed = LookupId(FUSE_ROOT_ID, "target");
    uint64_t other_fh = Open(other);
    in.flags = RENAME_EXCHANGE;
    ASSERT_EQ(0, kernel_->Call(FUSE_RENAME2, FUSE_ROOT_ID, in, std::string("other") + '\0' + "target" + '\0').error());
    EXPECT_EQ((std::vector<std::string>{"other", "target"}), fs_->List("/"));
    EXPECT_EQ(renamed, LookupId(FUSE_ROOT_ID, "other")) << "the nodes swapped names";
    EXPECT_EQ(other, LookupId(FUSE_ROOT_ID, "target"));
    Release(other, other_fh);
}

TEST_F(HighLevelTest, HardRemoveRemovesAnOpenFileAtOnceAndItsHandleStillWorks) {
    configure_ = [](struct fuse_config* cfg) { cfg->hard_remove = 1; };
    Make();
    uint64_t fh = 0;
    uint64_t ino = Create(FUSE_ROOT_ID, "open", &fh);
    fuse_write_in write{};
    write.fh = fh;
    write.size = 4;
    ASSERT_EQ(0, kernel_->Call(FUSE_WRITE, ino, write, "data").error());
    ASSERT_EQ(0, Unlink(FUSE_ROOT_ID, "open").error());
    EXPECT_TRUE(fs_->List("/").empty());

    EXPECT_EQ(-ENOENT, Getattr(ino).error()) << "no path without a handle";
    fs_->ClearCalls();
    EXPECT_EQ(0, Getattr(ino, fh, true).error());
    EXPECT_TRUE(Called("getattr (null) fh")) << "the handle reaches the file system with a null path";
    EXPECT_EQ("data", Read(ino, fh, 0, 10).body);
    EXPECT_EQ(0, Release(ino, fh).error());
}

TEST_F(HighLevelTest, HiddenFilesStillOpenAreRemovedWhenTheHandleIsDestroyed) {
    Make();
    uint64_t fh = 0;
    Create(FUSE_ROOT_ID, "open", &fh);
    ASSERT_EQ(0, Unlink(FUSE_ROOT_ID, "open").error());
    ASSERT_EQ(1u, fs_->List("/").size());
    kernel_.reset();
    fuse_destroy(f_);
    f_ = nullptr;
    EXPECT_TRUE(fs_->List("/").empty());
    EXPECT_TRUE(fs_->destroyed()) << "INIT came and DESTROY did not";
}

TEST_F(HighLevelTest, AListingFromOffsetZeroIsBufferedAndServedByOffset) {
    Make();
    for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_EQ(0, fs_->WriteFile(std::string("/") + name, ""));
    uint64_t dh = OpenDir(FUSE_ROOT_ID);
    EXPECT_EQ((std::vector<std::string>{".", "..", "a", "b", "c", "d", "e"}),
              Names(Readdir(FUSE_ROOT_ID, dh, 0, 4096)));
    EXPECT_EQ((std::vector<std::string>{"b", "c", "d", "e"}), Names(Readdir(FUSE_ROOT_ID, dh, 3, 4096)));
    EXPECT_EQ(1, CountCalls("readdir")) << "served from the buffered listing";
    // A small reply holds what fits; readdirplus entries carry no node.
    Message plus = Readdir(FUSE_ROOT_ID, dh, 5, 4096, FUSE_READDIRPLUS);
    ASSERT_EQ(0, plus.error());
    EXPECT_EQ(0u, plus.as<fuse_direntplus>().entry_out.nodeid);
}

TEST_F(HighLevelTest, AListingWithOwnOffsetsContinuesWhereTheFullReplyStopped) {
    MemoryFilesystem::Options options = Recording();
    options.readdir_offsets = true;
    Make({}, options);
    for (int i = 0; i < 40; i++) ASSERT_EQ(0, fs_->WriteFile("/file" + std::to_string(100 + i), ""));
    uint64_t dh = OpenDir(FUSE_ROOT_ID);
    std::vector<std::string> all;
    uint64_t offset = 0;
    for (int round = 0; round < 50; round++) {
        Message reply = Readdir(FUSE_ROOT_ID, dh, offset, 256);
        ASSERT_EQ(0, reply.error());
        std::vector<std::string> names = Names(reply);
        if (names.empty()) break;
        EXPECT_LE(reply.body.size(), 256u);
        all.insert(all.end(), names.begin(), names.end());
        offset += names.size();
    }
    ASSERT_EQ(42u, all.size());
    EXPECT_EQ("file100", all[2]);
    EXPECT_EQ("file139", all[41]);
}

TEST_F(HighLevelTest, LockTestsAreAnsweredFromTheLibrarysRecords) {
    Make();
    ASSERT_EQ(0, fs_->WriteFile("/f", "x"));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    uint64_t fh = Open(ino);
    fs_->ClearCalls();

    auto lock = [&](uint32_t opcode, uint64_t owner, uint32_t type, uint64_t start, uint64_t end) {
        fuse_lk_in in{};
        in.fh = fh;
        in.owner = owner;
        in.lk.type = type;
        in.lk.start = start;
        in.lk.end = end;
        in.lk.pid = 77;
        return kernel_->Call(opcode, ino, in);
    };
    ASSERT_EQ(0, lock(FUSE_SETLK, 1, F_WRLCK, 0, 99).error());
    Message conflict = lock(FUSE_GETLK, 2, F_RDLCK, 50, 60);
    ASSERT_EQ(0, conflict.error());
    fuse_lk_out out = conflict.as<fuse_lk_out>();
    EXPECT_EQ((uint32_t)F_WRLCK, out.lk.type);
    EXPECT_EQ(0u, out.lk.start);
    EXPECT_EQ(99u, out.lk.end);
    EXPECT_EQ(77u, out.lk.pid);
    EXPECT_EQ(0, CountCalls("lock /f cmd=5")) << "no F_GETLK asked of the file system";

    // The same owner sees no conflict, so the file system is asked.
    EXPECT_EQ((uint32_t)F_UNLCK, lock(FUSE_GETLK, 1, F_WRLCK, 0, 10).as<fuse_lk_out>().lk.type);
    EXPECT_EQ(1, CountCalls("lock /f cmd=5"));

    // Unlocking the middle leaves two records.
    ASSERT_EQ(0, lock(FUSE_SETLK, 1, F_UNLCK, 10, 19).error());
    pthread_mutex_lock(&f_->lock);
    struct lock* l = get_node(f_, ino)->locks;
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(0, l->start);
    EXPECT_EQ(9, l->end);
    ASSERT_NE(nullptr, l->next);
    EXPECT_EQ(20, l->next->start);
    EXPECT_EQ(99, l->next->end);
    EXPECT_EQ(nullptr, l->next->next);
    pthread_mutex_unlock(&f_->lock);

    // A flush by the owner drops its records: there is no flush operation, but a lock one.
    fuse_flush_in flush{};
    flush.fh = fh;
    flush.lock_owner = 1;
    EXPECT_EQ(0, kernel_->Call(FUSE_FLUSH, ino, flush).error());
    EXPECT_EQ((uint32_t)F_UNLCK, lock(FUSE_GETLK, 2, F_WRLCK, 0, kOffsetMax).as<fuse_lk_out>().lk.type);
}

TEST(LockRecordsTest, InsertMergesAndCutsTheOwnersRanges) {
    struct Case {
        std::vector<std::vector<int64_t>> locks;  // owner, type, start, end
        std::vector<std::vector<int64_t>> expected;
    } cases[] = {
        {{{1, F_WRLCK, 0, 99}, {1, F_UNLCK, 10, 19}}, {{1, F_WRLCK, 0, 9}, {1, F_WRLCK, 20, 99}}},
        {{{1, F_RDLCK, 0, 9}, {1, F_RDLCK, 10, 19}}, {{1, F_RDLCK, 0, 19}}},
        {{{1, F_RDLCK, 0, 9}, {1, F_WRLCK, 5, 14}}, {{1, F_RDLCK, 0, 4}, {1, F_WRLCK, 5, 14}}},
        {{{1, F_RDLCK, 0, 9}, {2, F_WRLCK, 20, 29}, {1, F_UNLCK, 0, (int64_t)kOffsetMax}}, {{2, F_WRLCK, 20, 29}}},
        {{{1, F_WRLCK, 10, 19}, {1, F_WRLCK, 0, 99}}, {{1, F_WRLCK, 0, 99}}},
    };
    for (auto& c : cases) {
        struct node node;
        memset(&node, 0, sizeof(node));
        for (auto& l : c.locks) {
            struct lock rec;
            memset(&rec, 0, sizeof(rec));
            rec.owner = l[0];
            rec.type = (int)l[1];
            rec.start = l[2];
            rec.end = l[3];
            ASSERT_EQ(0, locks_insert(&node, &rec));
        }
        std::vector<std::vector<int64_t>> got;
        for (struct lock* l = node.locks; l;) {
            got.push_back({(int64_t)l->owner, l->type, l->start, l->end});
            struct lock* next = l->next;
            free(l);
            l = next;
        }
        EXPECT_EQ(c.expected, got);
    }
}

TEST_F(HighLevelTest, AutoCacheKeepsDataOnlyWhileSizeAndTimeAreUnchanged) {
    Make({"-o", "auto_cache,ac_attr_timeout=1000"});
    ASSERT_EQ(0, fs_->WriteFile("/f", "first"));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    fuse_open_out out{};
    Release(ino, Open(ino, O_RDONLY, &out));
    EXPECT_FALSE(out.open_flags & FOPEN_KEEP_CACHE) << "the first open never keeps";
    Release(ino, Open(ino, O_RDONLY, &out));
    EXPECT_TRUE(out.open_flags & FOPEN_KEEP_CACHE);

    ASSERT_EQ(0, fs_->WriteFile("/f", "longer data"));
    ASSERT_EQ(0, Getattr(ino).error());
    Release(ino, Open(ino, O_RDONLY, &out));
    EXPECT_FALSE(out.open_flags & FOPEN_KEEP_CACHE) << "the size changed";
}

TEST_F(HighLevelTest, MissingOperationsGetTheLibrarysDefaults) {
    Make({}, Recording(), [](struct fuse_operations* op) {
        op->open = nullptr;
        op->opendir = nullptr;
        op->statfs = nullptr;
        op->flush = nullptr;
        op->lock = nullptr;
        op->flock = nullptr;
        op->write_buf = nullptr;
    });
    EXPECT_EQ(0u, fs_->want_after_init() & (FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS | FUSE_CAP_SPLICE_READ));
    ASSERT_EQ(0, fs_->WriteFile("/f", "x"));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    fuse_open_in open{};
    EXPECT_EQ(0, kernel_->Call(FUSE_OPEN, ino, open).error());
    EXPECT_NE(0u, OpenDir(FUSE_ROOT_ID));
    fuse_statfs_out statfs = kernel_->Call(FUSE_STATFS, FUSE_ROOT_ID).as<fuse_statfs_out>();
    EXPECT_EQ(255u, statfs.st.namelen);
    EXPECT_EQ(512u, statfs.st.bsize);
    fuse_flush_in flush{};
    EXPECT_EQ(-ENOSYS, kernel_->Call(FUSE_FLUSH, ino, flush).error());
    fuse_lk_in lk{};
    EXPECT_EQ(-ENOSYS, kernel_->Call(FUSE_GETLK, ino, lk).error()) << "the session refuses lock requests";
    fuse_write_in write{};
    write.size = 1;
    EXPECT_EQ(-ENOSYS, kernel_->Call(FUSE_WRITE, ino, write, "x").error());
}

TEST_F(HighLevelTest, UnrestrictedIoctlsAreRefused) {
    Make();
    ASSERT_EQ(0, fs_->WriteFile("/f", "x"));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    fuse_ioctl_in in{};
    in.fh = Open(ino);
    in.flags = FUSE_IOCTL_UNRESTRICTED;
    EXPECT_EQ(-EPERM, kernel_->Call(FUSE_IOCTL, ino, in).error());
    in.flags = 0;
    EXPECT_EQ(-ENOSYS, kernel_->Call(FUSE_IOCTL, ino, in).error());
}

TEST_F(HighLevelTest, InvalidatingAPathNotifiesTheKernelOfItsNode) {
    Make();
    ASSERT_EQ(0, fs_->MakeDirectory("/d"));
    ASSERT_EQ(0, fs_->WriteFile("/d/x", ""));
    uint64_t x = LookupId(LookupId(FUSE_ROOT_ID, "d"), "x");
    EXPECT_EQ(0, fuse_invalidate_path(f_, "//d//x/"));
    Message note;
    ASSERT_TRUE(kernel_->Read(&note));
    EXPECT_EQ(0u, note.header.unique);
    EXPECT_EQ(FUSE_NOTIFY_INVAL_INODE, note.header.error);
    EXPECT_EQ(x, note.as<fuse_notify_inval_inode_out>().ino);
    EXPECT_EQ(-ENOENT, fuse_invalidate_path(f_, "/d/never-looked-up"));
}

TEST_F(HighLevelTest, DebugLinesNameTheOperationsAndAtMostNineDigitsOfTheHandle) {
    LogCapture log;
    Make({"-d"});
    ASSERT_EQ(0, fs_->WriteFile("/f", "x"));
    uint64_t ino = LookupId(FUSE_ROOT_ID, "f");
    EXPECT_TRUE(log.contains("LOOKUP /f\n")) << log.text();
    EXPECT_TRUE(log.contains("getattr[NULL] /f\n")) << log.text();
    Getattr(ino, 1234567890123ULL, true);
    EXPECT_TRUE(log.contains("getattr[123456789] /f\n")) << log.text();
}

TEST_F(HighLevelTest, AnInterruptReachesTheServingThreadAsASignal) {
    static std::atomic<bool> armed;
    static std::atomic<bool> entered;
    static std::atomic<int> interrupted;
    armed = false;
    entered = false;
    interrupted = -1;
    configure_ = [](struct fuse_config* cfg) { cfg->intr = 1; };
    Make({}, Recording(), [](struct fuse_operations* op) {
        op->getattr = [](const char* path, struct stat* st, struct fuse_file_info*) -> int {
            if (!armed || strcmp(path, "/slow") != 0) {
                memset(st, 0, sizeof(*st));
                st->st_mode = strcmp(path, "/") == 0 ? S_IFDIR | 0755 : S_IFREG | 0644;
                return 0;
            }
            entered = true;
            // Only the interrupt's signal cuts this wait short.
            int res = poll(nullptr, 0, 20000);
            interrupted = fuse_interrupted();
            return res == -1 && errno == EINTR ? -EINTR : -ETIMEDOUT;
        };
    });
    uint64_t slow = LookupId(FUSE_ROOT_ID, "slow");
    ASSERT_NE(0u, slow);
    armed = true;

    LogCapture log;  // the loop ends with a short read once the kernel's end is closed
    struct fuse_loop_config config = {0, 10};
    std::thread loop([&] { fuse_session_loop_mt(fuse_get_session(f_), &config); });
    fuse_getattr_in in{};
    uint64_t unique = kernel_->Send(FUSE_GETATTR, slow, in);
    ASSERT_TRUE(fuselib_test::WaitFor([] { return entered.load(); }, 10000));
    fuse_interrupt_in intr{};
    intr.unique = unique;
    kernel_->Send(FUSE_INTERRUPT, 0, intr);
    Message reply;
    ASSERT_TRUE(kernel_->Read(&reply, 10000));
    EXPECT_EQ(unique, reply.header.unique);
    EXPECT_EQ(-EINTR, reply.error());
    EXPECT_EQ(1, interrupted.load());
    kernel_->CloseKernelEnd();
    loop.join();
}

TEST(StackTest, WritesReachAWriteOnlyLayerAsOneFlatCopy) {
    static std::string written;
    struct fuse_operations op;
    memset(&op, 0, sizeof(op));
    op.write = [](const char*, const char* buf, size_t size, off_t, struct fuse_file_info*) -> int {
        written.assign(buf, size);
        return (int)size;
    };
    struct fuse_fs* fs = fuse_fs_new(&op, sizeof(op), nullptr);
    ASSERT_NE(nullptr, fs);
    struct fuse_file_info fi;
    memset(&fi, 0, sizeof(fi));

    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    ASSERT_EQ(11, write(pipefd[1], "from a pipe", 11));
    struct fuse_bufvec piped = FUSE_BUFVEC_INIT(11);
    piped.buf[0].flags = FUSE_BUF_IS_FD;
    piped.buf[0].fd = pipefd[0];
    EXPECT_EQ(11, fuse_fs_write_buf(fs, "/f", &piped, 0, &fi));
    EXPECT_EQ("from a pipe", written);
    close(pipefd[0]);
    close(pipefd[1]);

    EXPECT_EQ(5, fuse_fs_write(fs, "/f", "plain", 5, 0, &fi));
    EXPECT_EQ("plain", written);

    struct fuse_bufvec* none = nullptr;
    EXPECT_EQ(-ENOSYS, fuse_fs_read_buf(fs, "/f", &none, 10, 0, &fi));
    EXPECT_EQ(nullptr, none);
    fuse_fs_destroy(fs);
}

TEST(StackTest, AReadOnlyLayerIsReadThroughAOneBufferVector) {
    struct fuse_operations op;
    memset(&op, 0, sizeof(op));
    op.read = [](const char*, char* buf, size_t size, off_t off, struct fuse_file_info*) -> int {
        const char data[] = "0123456789";
        size_t n = off >= 10 ? 0 : std::min(size, (size_t)(10 - off));
        memcpy(buf, data + off, n);
        return (int)n;
    };
    struct fuse_fs* fs = fuse_fs_new(&op, sizeof(op), nullptr);
    struct fuse_file_info fi;
    memset(&fi, 0, sizeof(fi));
    struct fuse_bufvec* buf = nullptr;
    ASSERT_EQ(0, fuse_fs_read_buf(fs, "/f", &buf, 4, 3, &fi));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(1u, buf->count);
    EXPECT_EQ(nullptr, buf->ops.unref);
    EXPECT_EQ("3456", std::string((const char*)buf->buf[0].mem, buf->buf[0].size));
    fuse_free_buf(buf);

    char flat[8];
    EXPECT_EQ(2, fuse_fs_read(fs, "/f", flat, 8, 8, &fi));
    EXPECT_EQ("89", std::string(flat, 2));
    struct statvfs st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(0, fuse_fs_statfs(fs, "/", &st));
    EXPECT_EQ(255u, st.f_namemax);
    EXPECT_EQ(-ENOSYS, fuse_fs_getattr(fs, "/", nullptr, nullptr));
    fuse_fs_destroy(fs);
}

}  // namespace
