#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse_lowlevel.h"
#include "fuselib/lib/fuse_i.h"
#include "fuselib/lib/mount.h"
#include "fuselib/test/fake_kernel.h"
#include "fuselib/test/log_capture.h"

namespace {

using fuselib_test::FakeKernel;
using fuselib_test::LogCapture;
using fuselib_test::Message;

// Creates a session from argv (program name first) with an empty operation table.
fuse_session* NewSession(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(&a[0]);
    fuse_args args = FUSE_ARGS_INIT((int)raw.size(), raw.data());
    fuse_lowlevel_ops ops{};
    fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    return se;
}

TEST(SessionNewTest, SessionAndMountOptionsAreConsumed) {
    fuse_session* se = NewSession({"prog", "-o", "debug,allow_root"});
    ASSERT_NE(nullptr, se);
    EXPECT_EQ(1, se->debug);
    EXPECT_EQ(1, se->deny_others);
    EXPECT_EQ(1, se->mo->allow_other) << "allow_root opens the mount to everyone in the kernel";
    EXPECT_STREQ("allow_other", se->mo->kernel_opts);
    EXPECT_EQ(-1, se->fd);
    EXPECT_EQ(getuid(), se->owner);
    fuse_session_destroy(se);
}

TEST(SessionNewTest, UnknownOptionIsNamedAndFails) {
    LogCapture log;
    EXPECT_EQ(nullptr, NewSession({"prog", "-o", "bogus", "-q"}));
    EXPECT_EQ("fuse: unknown option(s): `-o bogus -q'\n", log.text());
}

TEST(SessionNewTest, EmptyArgumentVectorFails) {
    LogCapture log;
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_lowlevel_ops ops{};
    EXPECT_EQ(nullptr, fuse_session_new(&args, &ops, sizeof(ops), nullptr));
    EXPECT_EQ("fuse: empty argv passed to fuse_session_new().\n", log.text());
}

TEST(SessionNewTest, ProgramNameThatLooksLikeAnOptionOnlyWarns) {
    LogCapture log;
    fuse_session* se = NewSession({"-prog"});
    EXPECT_NE(nullptr, se);
    EXPECT_EQ("fuse: warning: argv[0] looks like an option, but will be ignored\n", log.text());
    fuse_session_destroy(se);
}

TEST(SessionNewTest, LargerOperationTableIsTruncatedWithAWarning) {
    LogCapture log;
    std::string prog = "prog";
    char* argv[] = {&prog[0]};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    struct {
        fuse_lowlevel_ops known;
        void (*future)(void);
    } bigger{};
    fuse_session* se = fuse_session_new(&args, &bigger.known, sizeof(bigger), nullptr);
    ASSERT_NE(nullptr, se);
    EXPECT_TRUE(log.contains("fuse: warning: library too old, some operations may not work\n"));
    fuse_session_destroy(se);
    fuse_opt_free_args(&args);
}

TEST(SessionMountTest, AdoptsAnOpenDescriptorAndNeverUnmountsIt) {
    fuse_session* se = NewSession({"prog"});
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
    ASSERT_EQ(0, fuse_session_mount(se, ("/dev/fd/" + std::to_string(fds[1])).c_str()));
    EXPECT_EQ(fds[1], fuse_session_fd(se));
    EXPECT_EQ(nullptr, se->mountpoint);
    fuse_session_unmount(se);
    EXPECT_EQ(fds[1], fuse_session_fd(se)) << "an adopted descriptor is not the library's to unmount";
    EXPECT_NE(-1, fcntl(fds[1], F_GETFD));
    fuse_session_destroy(se);  // closes it
    EXPECT_EQ(-1, fcntl(fds[1], F_GETFD));
    close(fds[0]);
}

TEST(SessionMountTest, ClosedDescriptorIsRefused) {
    fuse_session* se = NewSession({"prog"});
    int fd = dup(0);
    close(fd);
    LogCapture log;
    EXPECT_EQ(-1, fuse_session_mount(se, ("/dev/fd/" + std::to_string(fd)).c_str()));
    EXPECT_EQ("fuse: Invalid file descriptor /dev/fd/" + std::to_string(fd) + "\n", log.text());
    fuse_session_destroy(se);
}

TEST(SessionTest, ExitAndReset) {
    fuse_session* se = NewSession({"prog"});
    EXPECT_EQ(0, fuse_session_exited(se));
    fuse_session_exit(se);
    se->error = -EPROTO;
    EXPECT_EQ(1, fuse_session_exited(se));
    fuse_session_reset(se);
    EXPECT_EQ(0, fuse_session_exited(se));
    EXPECT_EQ(0, se->error);
    fuse_session_destroy(se);
}

// ---- destroy runs exactly once when init ran.

struct Lifecycle {
    int inits = 0;
    int destroys = 0;
};

void CountInit(void* userdata, fuse_conn_info*) {
    static_cast<Lifecycle*>(userdata)->inits++;
}
void CountDestroy(void* userdata) {
    static_cast<Lifecycle*>(userdata)->destroys++;
}

TEST(SessionDestroyTest, DestroyRunsOnceWhenInitRan) {
    fuse_lowlevel_ops ops{};
    ops.init = CountInit;
    ops.destroy = CountDestroy;

    Lifecycle never_initialised;
    { FakeKernel kernel(ops, &never_initialised); }
    EXPECT_EQ(0, never_initialised.destroys);

    Lifecycle without_destroy_request;
    {
        FakeKernel kernel(ops, &without_destroy_request);
        EXPECT_EQ(0, kernel.Init().error());
    }
    EXPECT_EQ(1, without_destroy_request.inits);
    EXPECT_EQ(1, without_destroy_request.destroys);

    Lifecycle with_destroy_request;
    {
        FakeKernel kernel(ops, &with_destroy_request);
        EXPECT_EQ(0, kernel.Init().error());
        Message reply = kernel.Call(FUSE_DESTROY, 0);
        EXPECT_EQ(0, reply.error());
        EXPECT_EQ(1, with_destroy_request.destroys);
    }
    EXPECT_EQ(1, with_destroy_request.destroys);
}

// ---- supplementary groups.

TEST(GetGroupsTest, ReadsTheCallersGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "setting groups needs root";
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        gid_t groups[] = {5, 6, 7};
        char ok = setgroups(3, groups) == 0 ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    ASSERT_EQ(1, ok);

    fuse_session* se = NewSession({"prog"});
    fuse_req* req = fuse_ll_alloc_req(se);
    req->ctx.pid = child;
    gid_t list[2] = {0, 0};
    EXPECT_EQ(3, fuse_req_getgroups(req, 2, list)) << "the count may exceed size";
    EXPECT_EQ(5u, list[0]);
    EXPECT_EQ(6u, list[1]);
    EXPECT_EQ(3, fuse_req_getgroups(req, 0, nullptr));

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(-EIO, fuse_req_getgroups(req, 0, nullptr)) << "the process is gone";

    fuse_ll_destroy_unlisted_req(req);
    fuse_session_destroy(se);
}

TEST(GetGroupsTest, ProcessWithoutGroupsHasNone) {
    if (geteuid() != 0) GTEST_SKIP() << "setting groups needs root";
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0) _exit(2);
        fuse_session* se = NewSession({"prog"});
        fuse_req* req = fuse_ll_alloc_req(se);
        req->ctx.pid = getpid();
        _exit(fuse_req_getgroups(req, 0, nullptr) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- interrupts.

struct InterruptState {
    std::atomic<int> callbacks{0};
    std::atomic<int> interrupted_at_registration{-1};
    fuse_req_t held = nullptr;  // a request the read handler keeps unanswered
    bool reply_at_once = true;
    std::function<void(fuse_req_t)> in_callback;
};

void OnInterrupt(fuse_req_t req, void* data) {
    InterruptState* state = static_cast<InterruptState*>(data);
    state->callbacks++;
    if (state->in_callback) state->in_callback(req);
}

void InterruptibleRead(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) {
    InterruptState* state = static_cast<InterruptState*>(fuse_req_userdata(req));
    state->interrupted_at_registration = fuse_req_interrupted(req);
    fuse_req_interrupt_func(req, OnInterrupt, state);
    if (state->reply_at_once) {
        fuse_reply_err(req, EINTR);
    } else {
        state->held = req;
    }
}

void Lookup(fuse_req_t req, fuse_ino_t, const char*) {
    fuse_reply_err(req, ENOENT);
}

class InterruptTest : public testing::Test {
protected:
    InterruptTest() {
        ops_.read = InterruptibleRead;
        ops_.lookup = Lookup;
        kernel_.reset(new FakeKernel(ops_, &state_));
        EXPECT_EQ(0, kernel_->Init().error());
    }

    uint64_t SendInterrupt(uint64_t target) {
        fuse_interrupt_in in{};
        in.unique = target;
        return kernel_->Send(FUSE_INTERRUPT, 0, in);
    }

    uint64_t SendRead(uint64_t unique = 0) {
        fuse_read_in in{};
        in.size = 10;
        return kernel_->Send(FUSE_READ, 2, in, "", unique);
    }

    fuse_lowlevel_ops ops_{};
    InterruptState state_;
    std::unique_ptr<FakeKernel> kernel_;
};

TEST_F(InterruptTest, EarlyInterruptIsHeldForItsTarget) {
    const uint64_t target = 1000;
    SendInterrupt(target);
    ASSERT_TRUE(kernel_->Serve());
    EXPECT_TRUE(kernel_->Quiet()) << "an interrupt is never answered by itself";

    SendRead(target);
    ASSERT_TRUE(kernel_->Serve());
    EXPECT_EQ(1, state_.interrupted_at_registration.load());
    EXPECT_EQ(1, state_.callbacks.load()) << "a callback registered late runs at once";
    Message reply;
    ASSERT_TRUE(kernel_->Read(&reply));
    EXPECT_EQ(target, reply.header.unique);
    EXPECT_EQ(-EINTR, reply.error());
    EXPECT_TRUE(kernel_->Quiet());
}

TEST_F(InterruptTest, OrphanInterruptIsAnsweredEagainByTheNextRequest) {
    uint64_t first = SendInterrupt(1000);
    ASSERT_TRUE(kernel_->Serve());
    uint64_t duplicate = SendInterrupt(1000);
    ASSERT_TRUE(kernel_->Serve());
    (void)duplicate;

    uint64_t lookup_unique = kernel_->SendBytes(FUSE_LOOKUP, 1, "name", 5);
    ASSERT_TRUE(kernel_->Serve());
    Message again;
    ASSERT_TRUE(kernel_->Read(&again));
    EXPECT_EQ(first, again.header.unique);
    EXPECT_EQ(-EAGAIN, again.error());
    Message lookup;
    ASSERT_TRUE(kernel_->Read(&lookup));
    EXPECT_EQ(lookup_unique, lookup.header.unique);
    EXPECT_EQ(-ENOENT, lookup.error());

    // The duplicate was dropped: the next request gets no EAGAIN before its own reply.
    uint64_t next = kernel_->SendBytes(FUSE_LOOKUP, 1, "name", 5);
    ASSERT_TRUE(kernel_->Serve());
    Message only;
    ASSERT_TRUE(kernel_->Read(&only));
    EXPECT_EQ(next, only.header.unique);
    EXPECT_TRUE(kernel_->Quiet());
}

TEST_F(InterruptTest, InterruptReachesARequestBeingServed) {
    state_.reply_at_once = false;
    uint64_t target = SendRead();
    ASSERT_TRUE(kernel_->Serve());
    ASSERT_NE(nullptr, state_.held);
    EXPECT_EQ(0, state_.interrupted_at_registration.load());
    EXPECT_EQ(0, fuse_req_interrupted(state_.held));

    SendInterrupt(target);
    ASSERT_TRUE(kernel_->Serve());
    EXPECT_EQ(1, state_.callbacks.load());
    EXPECT_EQ(1, fuse_req_interrupted(state_.held));
    EXPECT_TRUE(kernel_->Quiet());

    fuse_reply_err(state_.held, EINTR);
    Message reply;
    ASSERT_TRUE(kernel_->Read(&reply));
    EXPECT_EQ(target, reply.header.unique);
}

TEST_F(InterruptTest, RequestAnsweredDuringItsCallbackSurvivesUntilTheCallbackReturns) {
    state_.reply_at_once = false;
    uint64_t target = SendRead();
    ASSERT_TRUE(kernel_->Serve());
    ASSERT_NE(nullptr, state_.held);

    // The reply comes from another thread while the callback runs; the request must stay valid
    // until the callback has returned.
    bool reply_seen = false;
    pid_t pid_after_reply = 0;
    state_.in_callback = [&](fuse_req_t req) {
        std::thread other([&] { fuse_reply_err(req, EINTR); });
        other.join();
        Message reply;
        reply_seen = kernel_->Read(&reply) && reply.header.unique == target;
        pid_after_reply = fuse_req_ctx(req)->pid;
    };
    SendInterrupt(target);
    ASSERT_TRUE(kernel_->Serve());
    EXPECT_EQ(1, state_.callbacks.load());
    EXPECT_TRUE(reply_seen);
    EXPECT_EQ(getpid(), pid_after_reply);
    EXPECT_TRUE(kernel_->Quiet());
}

TEST_F(InterruptTest, InterruptsOnAWorkersChannelReleaseIt) {
    // A channel as a worker of the multi-threaded loop owns one: its descriptor stays open until
    // every request received on it is gone, interrupts included.
    fuse_session* se = kernel_->session();
    fuse_chan* ch = (fuse_chan*)calloc(1, sizeof(fuse_chan));
    pthread_mutex_init(&ch->lock, nullptr);
    ch->ctr = 1;
    ch->fd = dup(fuse_session_fd(se));
    fuse_buf buf{};
    buf.fd = -1;
    auto serve_on_channel = [&] {
        ASSERT_GT(fuse_session_receive_buf_int(se, &buf, ch), 0);
        fuse_session_process_buf_int(se, &buf, ch);
    };

    SendInterrupt(1000);
    serve_on_channel();
    SendInterrupt(1000);  // a duplicate, dropped at once
    serve_on_channel();
    EXPECT_EQ(2, ch->ctr) << "the waiting interrupt holds one reference";
    kernel_->SendBytes(FUSE_LOOKUP, 1, "x", 2);  // answers the orphan with EAGAIN
    serve_on_channel();
    EXPECT_EQ(1, ch->ctr);

    state_.reply_at_once = false;
    uint64_t target = SendRead();
    serve_on_channel();
    SendInterrupt(target);  // delivered to a request being served
    serve_on_channel();
    EXPECT_EQ(2, ch->ctr) << "only the held request keeps a reference";
    fuse_reply_err(state_.held, EINTR);
    EXPECT_EQ(1, ch->ctr);

    free(buf.mem);
    fuse_chan_put(ch);
}

}  // namespace
