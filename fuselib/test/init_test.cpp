#include <errno.h>
#include <string.h>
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

const size_t kPage = getpagesize();

// What the file system's init does to the connection, and what it saw.
struct InitScript {
    unsigned max_background = 0;
    unsigned congestion_threshold = 0;
    unsigned max_write = 0;  // 0: leave it
    unsigned extra_want = 0;
    fuse_conn_info seen{};
    bool called = false;
};

void ScriptedInit(void* userdata, fuse_conn_info* conn) {
    InitScript* script = static_cast<InitScript*>(userdata);
    script->called = true;
    script->seen = *conn;
    conn->max_background = script->max_background;
    conn->congestion_threshold = script->congestion_threshold;
    if (script->max_write) conn->max_write = script->max_write;
    conn->want |= script->extra_want;
}

void WriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec*, off_t, fuse_file_info*) {
    fuse_reply_err(req, ENOSYS);
}

fuse_init_out AnswerOf(const Message& m) {
    return m.as<fuse_init_out>();
}

TEST(InitTest, DefaultsOfAModernKernelWithoutInitOperation) {
    struct Case {
        bool has_write_buf;
        unsigned want;
    } cases[] = {
        {false, FUSE_CAP_ASYNC_READ | FUSE_CAP_IOCTL_DIR | FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_HANDLE_KILLPRIV},
        {true, FUSE_CAP_ASYNC_READ | FUSE_CAP_IOCTL_DIR | FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_HANDLE_KILLPRIV |
                   FUSE_CAP_SPLICE_READ},
    };
    for (const Case& c : cases) {
        fuse_lowlevel_ops ops{};
        if (c.has_write_buf) ops.write_buf = WriteBuf;
        FakeKernel kernel(ops);
        Message m = kernel.Init(7, 31, FUSE_ASYNC_READ | FUSE_PARALLEL_DIROPS | FUSE_HANDLE_KILLPRIV);
        ASSERT_EQ(0, m.error());
        ASSERT_EQ(64u, m.body.size());
        fuse_init_out out = AnswerOf(m);
        EXPECT_EQ(7u, out.major);
        EXPECT_EQ(31u, out.minor);
        EXPECT_EQ(c.want, kernel.session()->conn.want) << "write_buf " << c.has_write_buf;
        EXPECT_EQ((uint32_t)(FUSE_ASYNC_READ | FUSE_BIG_WRITES), out.flags)
            << "parallel directory operations and killpriv are never switched on in the kernel";
        EXPECT_EQ(1, kernel.session()->got_init);
        EXPECT_EQ(1u, out.time_gran);
    }
}

TEST(InitTest, EveryOfferedFlagMapsToItsCapability) {
    struct Case {
        uint32_t kernel_flag;
        unsigned cap;
        bool sent_back_when_wanted;
    } cases[] = {
        {FUSE_ASYNC_READ, FUSE_CAP_ASYNC_READ, true},
        {FUSE_POSIX_LOCKS, FUSE_CAP_POSIX_LOCKS, true},
        {FUSE_ATOMIC_O_TRUNC, FUSE_CAP_ATOMIC_O_TRUNC, true},
        {FUSE_EXPORT_SUPPORT, FUSE_CAP_EXPORT_SUPPORT, true},
        {FUSE_DONT_MASK, FUSE_CAP_DONT_MASK, true},
        {FUSE_FLOCK_LOCKS, FUSE_CAP_FLOCK_LOCKS, true},
        {FUSE_AUTO_INVAL_DATA, FUSE_CAP_AUTO_INVAL_DATA, true},
        {FUSE_DO_READDIRPLUS, FUSE_CAP_READDIRPLUS, true},
        {FUSE_READDIRPLUS_AUTO, FUSE_CAP_READDIRPLUS_AUTO, true},
        {FUSE_ASYNC_DIO, FUSE_CAP_ASYNC_DIO, true},
        {FUSE_WRITEBACK_CACHE, FUSE_CAP_WRITEBACK_CACHE, true},
        {FUSE_NO_OPEN_SUPPORT, FUSE_CAP_NO_OPEN_SUPPORT, false},
        {FUSE_PARALLEL_DIROPS, FUSE_CAP_PARALLEL_DIROPS, false},
        {FUSE_POSIX_ACL, FUSE_CAP_POSIX_ACL, true},
        {FUSE_HANDLE_KILLPRIV, FUSE_CAP_HANDLE_KILLPRIV, false},
        {FUSE_NO_OPENDIR_SUPPORT, FUSE_CAP_NO_OPENDIR_SUPPORT, false},
        {FUSE_EXPLICIT_INVAL_DATA, FUSE_CAP_EXPLICIT_INVAL_DATA, true},
        {FUSE_CACHE_SYMLINKS, 0, false},
    };
    for (const Case& c : cases) {
        InitScript script;
        script.extra_want = c.cap;
        fuse_lowlevel_ops ops{};
        ops.init = ScriptedInit;
        FakeKernel kernel(ops, &script);
        fuse_init_out out = AnswerOf(kernel.Init(7, 31, c.kernel_flag));
        unsigned library_bits = FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_READ | FUSE_CAP_IOCTL_DIR;
        EXPECT_EQ(c.cap | library_bits, script.seen.capable) << std::hex << c.kernel_flag;
        EXPECT_EQ(c.sent_back_when_wanted, (out.flags & c.kernel_flag) != 0) << std::hex << c.kernel_flag;
        EXPECT_EQ(0u, out.flags & ~(c.kernel_flag | FUSE_BIG_WRITES)) << std::hex << out.flags;
    }
}

TEST(InitTest, OldKernelsGetShortAnswersAndFewerOffers) {
    struct Case {
        uint32_t minor;
        size_t answer_size;
        unsigned library_bits;
    } cases[] = {
        {4, 8, 0},
        {12, 24, 0},
        {13, 24, 0},
        {17, 24, FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_READ},
        {22, 24, FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_READ | FUSE_CAP_IOCTL_DIR},
        {23, 64, FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_READ | FUSE_CAP_IOCTL_DIR},
    };
    for (const Case& c : cases) {
        InitScript script;
        script.max_background = 20;
        fuse_lowlevel_ops ops{};
        ops.init = ScriptedInit;
        FakeKernel kernel(ops, &script);
        Message m = kernel.Init(7, c.minor, 0);
        ASSERT_EQ(0, m.error());
        EXPECT_EQ(c.answer_size, m.body.size()) << "minor " << c.minor;
        EXPECT_EQ(c.library_bits, script.seen.capable) << "minor " << c.minor;
        fuse_init_out out = AnswerOf(m);
        EXPECT_EQ(c.minor >= 13 ? 20u : 0u, out.max_background) << "minor " << c.minor;
        EXPECT_EQ(c.minor >= 13 ? 15u : 0u, out.congestion_threshold) << "minor " << c.minor;
    }
}

TEST(InitTest, ReadaheadIsTheSmallerOfKernelAndFileSystem) {
    fuse_lowlevel_ops ops{};
    FakeKernel kernel(ops);
    fuse_init_out out = AnswerOf(kernel.Init(7, 31, 0, 65536));
    EXPECT_EQ(65536u, out.max_readahead);

    FakeKernel ancient(ops);
    ancient.Init(7, 5, 0, 65536);
    EXPECT_EQ(0u, ancient.session()->conn.max_readahead);
}

TEST(InitTest, NewerMajorGetsOurVersionAndIsAskedAgain) {
    fuse_lowlevel_ops ops{};
    FakeKernel kernel(ops);
    Message m = kernel.Init(8, 0, 0);
    ASSERT_EQ(0, m.error());
    ASSERT_EQ(64u, m.body.size());
    EXPECT_EQ(7u, AnswerOf(m).major);
    EXPECT_EQ(31u, AnswerOf(m).minor);
    EXPECT_EQ(0, kernel.session()->got_init);
    EXPECT_EQ(0, kernel.Init(7, 31, 0).error()) << "the second INIT is answered normally";
    EXPECT_EQ(1, kernel.session()->got_init);
}

TEST(InitTest, OlderMajorIsRefused) {
    fuse_lowlevel_ops ops{};
    FakeKernel kernel(ops);
    LogCapture log;
    EXPECT_EQ(-EPROTO, kernel.Init(6, 0, 0).error());
    EXPECT_EQ("fuse: unsupported protocol version: 6.0\n", log.text());
    EXPECT_EQ(0, kernel.session()->got_init);
    EXPECT_EQ(0, fuse_session_exited(kernel.session()));
}

TEST(InitTest, BackgroundLimits) {
    struct Case {
        unsigned max_background, congestion_threshold;
        unsigned sent_background, sent_threshold;
    } cases[] = {
        {100000, 0, 65535, 49151},
        {64, 57, 64, 57},
        {64, 80, 64, 64},
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        InitScript script;
        script.max_background = c.max_background;
        script.congestion_threshold = c.congestion_threshold;
        fuse_lowlevel_ops ops{};
        ops.init = ScriptedInit;
        FakeKernel kernel(ops, &script);
        fuse_init_out out = AnswerOf(kernel.Init());
        EXPECT_EQ(c.sent_background, out.max_background) << c.max_background << "/" << c.congestion_threshold;
        EXPECT_EQ(c.sent_threshold, out.congestion_threshold) << c.max_background << "/" << c.congestion_threshold;
    }
}

TEST(InitTest, MaxPagesDecidesTheReceiveBufferAndTheLargestWrite) {
    fuse_lowlevel_ops ops{};
    {
        FakeKernel kernel(ops);
        fuse_init_out out = AnswerOf(kernel.Init(7, 31, 0));
        EXPECT_EQ(32 * kPage + 4096, kernel.session()->bufsize);
        EXPECT_EQ(32 * kPage, out.max_write);
        EXPECT_EQ(0u, out.flags & FUSE_MAX_PAGES);
        EXPECT_EQ(0u, out.max_pages);
    }
    {
        FakeKernel kernel(ops);
        fuse_init_out out = AnswerOf(kernel.Init(7, 31, FUSE_MAX_PAGES));
        EXPECT_EQ(256 * kPage + 4096, kernel.session()->bufsize);
        EXPECT_EQ(256 * kPage, out.max_write);
        EXPECT_NE(0u, out.flags & FUSE_MAX_PAGES);
        EXPECT_EQ(256u, out.max_pages);
    }
}

TEST(InitTest, SmallerMaxWriteShrinksTheReceiveBuffer) {
    InitScript script;
    script.max_write = 65536;
    fuse_lowlevel_ops ops{};
    ops.init = ScriptedInit;
    FakeKernel kernel(ops, &script);
    fuse_init_out out = AnswerOf(kernel.Init(7, 31, FUSE_MAX_PAGES));
    EXPECT_EQ(65536u + 4096u, kernel.session()->bufsize);
    EXPECT_EQ(65536u, out.max_write);
    EXPECT_EQ((65536 - 1) / kPage + 1, out.max_pages);
}

TEST(InitTest, UnofferedCapabilityEndsTheSession) {
    InitScript script;
    script.extra_want = FUSE_CAP_WRITEBACK_CACHE;
    fuse_lowlevel_ops ops{};
    ops.init = ScriptedInit;
    FakeKernel kernel(ops, &script);
    LogCapture log;
    EXPECT_EQ(-EPROTO, kernel.Init(7, 31, FUSE_ASYNC_READ).error());
    EXPECT_EQ(
        "fuse: error: filesystem requested capabilities 0x10000 that are not supported by kernel, aborting.\n",
        log.text());
    EXPECT_EQ(-EPROTO, kernel.session()->error);
    EXPECT_EQ(1, fuse_session_exited(kernel.session()));
    EXPECT_EQ(1, kernel.session()->got_init) << "so destroy still runs";
}

TEST(InitTest, MaxReadMustAgreeWithTheMountOption) {
    InitScript script;
    fuse_lowlevel_ops ops{};
    ops.init = ScriptedInit;
    FakeKernel kernel(ops, &script, {"-o", "max_read=65536"});
    LogCapture log;
    EXPECT_EQ(-EPROTO, kernel.Init().error());
    EXPECT_EQ(
        "fuse: error: init() and fuse_session_new() requested different maximum read size (0 vs 65536)\n",
        log.text());
    EXPECT_EQ(-EPROTO, kernel.session()->error);
    EXPECT_EQ(1, fuse_session_exited(kernel.session()));
}

TEST(InitTest, DebugTracesTheNegotiation) {
    fuse_lowlevel_ops ops{};
    FakeKernel kernel(ops, nullptr, {"-d"});
    LogCapture log;
    kernel.Init(7, 31, FUSE_ASYNC_READ, 0x20000);
    EXPECT_TRUE(log.contains("INIT: 7.31\nflags=0x00000001\nmax_readahead=0x00020000\n")) << log.text();
    EXPECT_TRUE(log.contains("   INIT: 7.31\n   flags=0x00000021\n")) << log.text();
    EXPECT_TRUE(log.contains("   time_gran=1\n")) << log.text();
}

// ---- connection options.

fuse_conn_info_opts* ParseConnOptions(std::vector<std::string> argv, std::vector<std::string>* left = nullptr) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(&a[0]);
    fuse_args args = FUSE_ARGS_INIT((int)raw.size(), raw.data());
    fuse_conn_info_opts* opts = fuse_parse_conn_info_opts(&args);
    if (left) left->assign(args.argv, args.argv + args.argc);
    fuse_opt_free_args(&args);
    return opts;
}

TEST(ConnInfoOptionsTest, AppliesNumbersAndSwitches) {
    std::vector<std::string> left;
    fuse_conn_info_opts* opts = ParseConnOptions(
        {"prog", "-o", "max_write=4096,max_background=9,time_gran=100,splice_read,no_splice_read,readdirplus=yes",
         "-o", "no_remote_lock,writeback_cache,other"},
        &left);
    ASSERT_NE(nullptr, opts);
    EXPECT_EQ((std::vector<std::string>{"prog", "-o", "other"}), left);

    fuse_conn_info conn{};
    conn.max_write = 131072;
    conn.max_readahead = 777;
    conn.want = FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS |
                FUSE_CAP_ASYNC_READ;
    fuse_apply_conn_info_opts(opts, &conn);
    EXPECT_EQ(4096u, conn.max_write);
    EXPECT_EQ(9u, conn.max_background);
    EXPECT_EQ(100u, conn.time_gran);
    EXPECT_EQ(777u, conn.max_readahead) << "not given, not changed";
    EXPECT_EQ((unsigned)(FUSE_CAP_READDIRPLUS | FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ASYNC_READ), conn.want)
        << "no_splice_read wins; readdirplus=yes keeps listings with attributes but not the adaptive ones";
    free(opts);
}

TEST(ConnInfoOptionsTest, SyncReadAndReaddirplusNo) {
    fuse_conn_info_opts* opts = ParseConnOptions({"prog", "-o", "sync_read,readdirplus=no,atomic_o_trunc"});
    ASSERT_NE(nullptr, opts);
    fuse_conn_info conn{};
    conn.want = FUSE_CAP_ASYNC_READ | FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO;
    fuse_apply_conn_info_opts(opts, &conn);
    EXPECT_EQ((unsigned)FUSE_CAP_READDIRPLUS_AUTO, conn.want);
    free(opts);
}

TEST(ConnInfoOptionsTest, BadNumberFails) {
    LogCapture log;
    EXPECT_EQ(nullptr, ParseConnOptions({"prog", "-o", "max_write=lots"}));
    EXPECT_TRUE(log.contains("invalid parameter in option `max_write=lots'"));
}

}  // namespace
