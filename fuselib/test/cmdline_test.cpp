#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse_lowlevel.h"
#include "fuselib/lib/fuse_i.h"
#include "fuselib/test/log_capture.h"

namespace {

using fuselib_test::LogCapture;

struct Cmdline {
    fuse_cmdline_opts opts{};
    std::vector<std::string> left;
    int result = 0;
    ~Cmdline() { free(opts.mountpoint); }
};

void Parse(std::vector<std::string> argv, Cmdline* out) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(&a[0]);
    fuse_args args = FUSE_ARGS_INIT((int)raw.size(), raw.data());
    out->result = fuse_parse_cmdline(&args, &out->opts);
    out->left.assign(args.argv, args.argv + args.argc);
    fuse_opt_free_args(&args);
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

TEST(CmdlineTest, DebugImpliesForegroundAndStaysForTheSession) {
    Cmdline c;
    Parse({"prog", "-d", "/tmp/"}, &c);
    ASSERT_EQ(0, c.result);
    EXPECT_EQ(1, c.opts.debug);
    EXPECT_EQ(1, c.opts.foreground);
    EXPECT_EQ(RealPath("/tmp"), c.opts.mountpoint);
    EXPECT_EQ(10u, c.opts.max_idle_threads);
    EXPECT_EQ((std::vector<std::string>{"prog", "-d", "-osubtype=prog"}), c.left);
}

TEST(CmdlineTest, GenericOptions) {
    Cmdline c;
    Parse({"/usr/local/bin/myfs", "-s", "-f", "-h", "-V", "-o", "clone_fd,max_idle_threads=5,ro", "/dev/fd/7"}, &c);
    ASSERT_EQ(0, c.result);
    EXPECT_EQ(1, c.opts.singlethread);
    EXPECT_EQ(1, c.opts.foreground);
    EXPECT_EQ(1, c.opts.show_help);
    EXPECT_EQ(1, c.opts.show_version);
    EXPECT_EQ(1, c.opts.clone_fd);
    EXPECT_EQ(5u, c.opts.max_idle_threads);
    EXPECT_STREQ("/dev/fd/7", c.opts.mountpoint) << "a descriptor mount point is kept as it is";
    EXPECT_EQ((std::vector<std::string>{"/usr/local/bin/myfs", "-o", "ro", "-osubtype=myfs"}), c.left);
}

TEST(CmdlineTest, DefaultSubtypeIsTheProgramsBaseName) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> left;
    } cases[] = {
        {{"/usr/bin/"}, {"/usr/bin/", "-osubtype=/"}},
        {{"plain"}, {"plain", "-osubtype=plain"}},
        {{"prog", "-o", "fsname=x"}, {"prog", "-o", "fsname=x"}},
        {{"prog", "-osubtype=y"}, {"prog", "-o", "subtype=y"}},
    };
    for (const Case& c : cases) {
        Cmdline cmd;
        Parse(c.argv, &cmd);
        EXPECT_EQ(0, cmd.result);
        EXPECT_EQ(c.left, cmd.left);
    }
}

TEST(CmdlineTest, BadMountPoints) {
    {
        LogCapture log;
        Cmdline c;
        Parse({"prog", "/", "/tmp"}, &c);
        EXPECT_EQ(-1, c.result);
        EXPECT_EQ("fuse: invalid argument `/tmp'\n", log.text());
        EXPECT_EQ(nullptr, c.opts.mountpoint);
    }
    {
        LogCapture log;
        Cmdline c;
        Parse({"prog", "/nonexistent/fuselib"}, &c);
        EXPECT_EQ(-1, c.result);
        EXPECT_EQ("fuse: bad mount point `/nonexistent/fuselib': No such file or directory\n", log.text());
    }
}

TEST(CmdlineTest, HelpAndVersionTexts) {
    testing::internal::CaptureStdout();
    fuse_cmdline_help();
    EXPECT_EQ(
        "    -h   --help            print help\n"
        "    -V   --version         print version\n"
        "    -d   -o debug          enable debug output (implies -f)\n"
        "    -f                     foreground operation\n"
        "    -s                     disable multi-threaded operation\n"
        "    -o clone_fd            use separate fuse device fd for each thread\n"
        "                           (may improve performance)\n"
        "    -o max_idle_threads    the maximum number of idle worker threads\n"
        "                           allowed (default: 10)\n",
        testing::internal::GetCapturedStdout());

    testing::internal::CaptureStdout();
    fuse_lowlevel_help();
    EXPECT_EQ(
        "    -o allow_other         allow access by all users\n"
        "    -o allow_root          allow access by root\n"
        "    -o auto_unmount        auto unmount on process termination\n",
        testing::internal::GetCapturedStdout());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fuse_lowlevel_version();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("using FUSE kernel interface version 7.31\n"));
}

// ---- signal handlers.

fuse_session* NewSession() {
    std::string prog = "prog";
    char* argv[] = {&prog[0]};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_lowlevel_ops ops{};
    fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    return se;
}

sighandler_t Current(int sig) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

void ApplicationHandler(int) {}

TEST(SignalHandlersTest, TerminationSignalsEndTheSessionWithTheirNumber) {
    fuse_session* se = NewSession();
    ASSERT_EQ(0, fuse_set_signal_handlers(se));
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
        EXPECT_NE(SIG_DFL, Current(sig)) << sig;
        EXPECT_NE(SIG_IGN, Current(sig)) << sig;
    }
    raise(SIGPIPE);
    EXPECT_EQ(0, fuse_session_exited(se)) << "SIGPIPE does nothing";
    raise(SIGINT);
    EXPECT_EQ(1, fuse_session_exited(se));
    EXPECT_EQ(SIGINT, se->error);

    fuse_remove_signal_handlers(se);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) EXPECT_EQ(SIG_DFL, Current(sig)) << sig;
    fuse_session_destroy(se);
}

TEST(SignalHandlersTest, ApplicationDispositionsAreLeftAlone) {
    signal(SIGPIPE, ApplicationHandler);
    signal(SIGHUP, SIG_IGN);
    fuse_session* se = NewSession();
    ASSERT_EQ(0, fuse_set_signal_handlers(se));
    EXPECT_EQ(ApplicationHandler, Current(SIGPIPE));
    EXPECT_EQ(SIG_IGN, Current(SIGHUP));

    fuse_remove_signal_handlers(se);
    EXPECT_EQ(ApplicationHandler, Current(SIGPIPE));
    EXPECT_EQ(SIG_IGN, Current(SIGHUP));
    EXPECT_EQ(SIG_DFL, Current(SIGTERM));
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    fuse_session_destroy(se);
}

TEST(SignalHandlersTest, RemovingForAnotherSessionIsReportedButStillRestores) {
    fuse_session* owner = NewSession();
    fuse_session* other = NewSession();
    ASSERT_EQ(0, fuse_set_signal_handlers(owner));
    LogCapture log;
    fuse_remove_signal_handlers(other);
    EXPECT_EQ("fuse: fuse_remove_signal_handlers: unknown session\n", log.text());
    EXPECT_EQ(SIG_DFL, Current(SIGTERM));
    fuse_session_destroy(owner);
    fuse_session_destroy(other);
}

// ---- detaching.

// Reads what a (grand)child wrote into fd until it closes, waiting at most 5 s.
std::string ReadReport(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out;
}

// In a child: detaches with foreground, then reports "<cwd> <own session> <stdin is /dev/null>".
std::string DaemonizeInChild(int foreground, int* child_status) {
    int report[2];
    EXPECT_EQ(0, pipe2(report, O_CLOEXEC));
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        int keep = dup(report[1]);  // survives the standard streams being redirected
        if (fuse_daemonize(foreground) != 0) _exit(3);
        char cwd[PATH_MAX] = "";
        (void)!getcwd(cwd, sizeof(cwd));
        struct stat in, null;
        bool stdin_null = fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev;
        std::string line = std::string(cwd) + " " + (getsid(0) == getpid() ? "leader" : "member") + " " +
                           (stdin_null ? "null" : "tty");
        (void)!write(keep, line.data(), line.size());
        _exit(0);
    }
    close(report[1]);
    std::string out = ReadReport(report[0]);
    close(report[0]);
    waitpid(child, child_status, 0);
    return out;
}

TEST(DaemonizeTest, ForegroundOnlyChangesToTheRoot) {
    int status = -1;
    std::string report = DaemonizeInChild(1, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, report.find("/ member ")) << report;
}

TEST(DaemonizeTest, BackgroundDetachesAndTheParentLeavesWithZero) {
    int status = -1;
    std::string report = DaemonizeInChild(0, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("/ leader null", report);
}

}  // namespace
