#include "fuselib/test/fake_kernel.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fuselib_test {
namespace {

const size_t kLargestMessage = 4 << 20;

bool wait_readable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    int res;
    while ((res = poll(&p, 1, timeout_ms)) == -1 && errno == EINTR) {
    }
    return res == 1;
}

void enlarge_buffers(int fd) {
    int size = kLargestMessage;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) == -1)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == -1)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

}  // namespace

FakeKernel::FakeKernel(const fuse_lowlevel_ops& ops, void* userdata, const std::vector<std::string>& args) {
    buf_.fd = -1;
    std::vector<std::string> all = {"fake_kernel_test"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    struct fuse_args fargs = FUSE_ARGS_INIT((int)argv.size(), argv.data());
    session_ = fuse_session_new(&fargs, &ops, sizeof(ops), userdata);
    fuse_opt_free_args(&fargs);
    if (!session_) {
        ADD_FAILURE() << "fuse_session_new failed";
        return;
    }
    Connect();
}

FakeKernel::FakeKernel(fuse_session* session) : session_(session), owns_session_(false) {
    buf_.fd = -1;
    if (!session_) {
        ADD_FAILURE() << "no session to adopt";
        return;
    }
    Connect();
}

void FakeKernel::Connect() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == -1) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return;
    }
    enlarge_buffers(fds[0]);
    enlarge_buffers(fds[1]);
    kernel_fd_ = fds[0];
    std::string mountpoint = "/dev/fd/" + std::to_string(fds[1]);
    if (fuse_session_mount(session_, mountpoint.c_str()) != 0) {
        ADD_FAILURE() << "adopting " << mountpoint << " failed";
        close(fds[1]);
    }
}

FakeKernel::~FakeKernel() {
    if (session_ && owns_session_) fuse_session_destroy(session_);
    free(buf_.mem);
    if (kernel_fd_ != -1) close(kernel_fd_);
}

uint64_t FakeKernel::SendBytes(uint32_t opcode, uint64_t nodeid, const void* arg, size_t arg_size, const std::string& tail,
                          uint64_t unique, uint32_t uid) {
    if (unique == 0) unique = next_unique_++;
    struct fuse_in_header in;
    memset(&in, 0, sizeof(in));
    in.len = sizeof(in) + arg_size + tail.size();
    in.opcode = opcode;
    in.unique = unique;
    in.nodeid = nodeid;
    in.uid = uid;
    in.gid = uid;
    in.pid = getpid();

    std::string message((const char*)&in, sizeof(in));
    if (arg_size) message.append((const char*)arg, arg_size);
    message += tail;
    ssize_t res = send(kernel_fd_, message.data(), message.size(), MSG_NOSIGNAL);
    EXPECT_EQ((ssize_t)message.size(), res) << strerror(errno);
    return unique;
}

void FakeKernel::CloseKernelEnd() {
    close(kernel_fd_);
    kernel_fd_ = -1;
}

bool FakeKernel::Serve(int timeout_ms) {
    if (!wait_readable(fuse_session_fd(session_), timeout_ms)) return false;
    int res = fuse_session_receive_buf(session_, &buf_);
    if (res <= 0) return false;
    fuse_session_process_buf(session_, &buf_);
    return true;
}

bool FakeKernel::Read(Message* message, int timeout_ms) {
    if (!wait_readable(kernel_fd_, timeout_ms)) return false;
    std::string data(kLargestMessage, '\0');
    ssize_t res = read(kernel_fd_, &data[0], data.size());
    if (res < (ssize_t)sizeof(fuse_out_header)) return false;
    memcpy(&message->header, data.data(), sizeof(fuse_out_header));
    EXPECT_EQ((uint32_t)res, message->header.len) << "length field disagrees with the message";
    message->body = data.substr(sizeof(fuse_out_header), res - sizeof(fuse_out_header));
    return true;
}

bool FakeKernel::Quiet(int quiet_ms) {
    return !wait_readable(kernel_fd_, quiet_ms);
}

Message FakeKernel::CallBytes(uint32_t opcode, uint64_t nodeid, const void* arg, size_t arg_size, const std::string& tail,
                         uint32_t uid) {
    uint64_t unique = SendBytes(opcode, nodeid, arg, arg_size, tail, 0, uid);
    Message reply{};
    reply.header.error = 1;
    EXPECT_TRUE(Serve()) << "the library did not receive opcode " << opcode;
    if (!Read(&reply)) {
        ADD_FAILURE() << "no reply to opcode " << opcode;
        reply.header.error = 1;
        return reply;
    }
    EXPECT_EQ(unique, reply.header.unique);
    return reply;
}

Message FakeKernel::Init(uint32_t major, uint32_t minor, uint32_t flags, uint32_t max_readahead) {
    struct fuse_init_in in;
    memset(&in, 0, sizeof(in));
    in.major = major;
    in.minor = minor;
    in.max_readahead = max_readahead;
    in.flags = flags;
    // A 7.31 kernel sends the short record.
    return CallBytes(FUSE_INIT, 0, &in, 16);
}

}  // namespace fuselib_test
