// The kernel side of a FUSE connection, for deterministic protocol tests.
//
// A session is created with the caller's operations and adopted on one end of a socketpair
// through the mount point "/dev/fd/N"; the test writes requests into the other end and reads the
// library's messages back. Message boundaries are kept (SOCK_SEQPACKET), as the device keeps them.
// Requests are served in the test's own thread by Serve(), or by a loop the test runs itself.
// Every wait is bounded.

#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <linux/fuse.h>

#include "fuselib/include/fuse_lowlevel.h"

namespace fuselib_test {

// One message from the library: a reply (header.unique != 0) or a notification.
struct Message {
    fuse_out_header header;
    std::string body;  // everything after the header

    int error() const { return header.error; }
    // The body as a record; the body must hold at least sizeof(T) bytes.
    template <typename T>
    T as() const {
        T value{};
        memcpy(&value, body.data(), body.size() < sizeof(T) ? body.size() : sizeof(T));
        return value;
    }
};

class FakeKernel {
public:
    // args are the session arguments after the program name ("-o", "allow_root", ...).
    explicit FakeKernel(const fuse_lowlevel_ops& ops, void* userdata = nullptr,
                        const std::vector<std::string>& args = {});
    // Adopts a session made elsewhere (by fuse_new() or cuse_lowlevel_new()); its maker destroys it,
    // after this FakeKernel.
    explicit FakeKernel(fuse_session* session);
    ~FakeKernel();
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;

    fuse_session* session() const { return session_; }
    int kernel_fd() const { return kernel_fd_; }
    // Closes the kernel's end, so that the library's writes fail from now on.
    void CloseKernelEnd();

    // Writes one request made of a header, the record arg and tail (names, data) behind it.
    // Returns the request's unique id (fresh unless unique is given).
    uint64_t SendBytes(uint32_t opcode, uint64_t nodeid, const void* arg, size_t arg_size, const std::string& tail = "",
                  uint64_t unique = 0, uint32_t uid = 0);
    template <typename T>
    uint64_t Send(uint32_t opcode, uint64_t nodeid, const T& arg, const std::string& tail = "", uint64_t unique = 0,
                  uint32_t uid = 0) {
        return SendBytes(opcode, nodeid, &arg, sizeof(arg), tail, unique, uid);
    }

    // Receives and dispatches one request on the library side in the calling thread. Returns
    // false when no request came within timeout_ms.
    bool Serve(int timeout_ms = 2000);
    // Reads the library's next message. Returns false when none came within timeout_ms.
    bool Read(Message* message, int timeout_ms = 2000);
    // True when the library writes nothing within quiet_ms.
    bool Quiet(int quiet_ms = 50);

    // Sends a request, serves it and reads its one reply (an empty Message with error 1 when no
    // reply came).
    Message CallBytes(uint32_t opcode, uint64_t nodeid, const void* arg, size_t arg_size, const std::string& tail = "",
                 uint32_t uid = 0);
    template <typename T>
    Message Call(uint32_t opcode, uint64_t nodeid, const T& arg, const std::string& tail = "", uint32_t uid = 0) {
        return CallBytes(opcode, nodeid, &arg, sizeof(arg), tail, uid);
    }
    Message Call(uint32_t opcode, uint64_t nodeid) { return CallBytes(opcode, nodeid, nullptr, 0); }

    // Negotiates INIT with the given kernel version and flags and returns the answer.
    Message Init(uint32_t major = 7, uint32_t minor = 31, uint32_t flags = 0, uint32_t max_readahead = 131072);

private:
    void Connect();

    fuse_session* session_ = nullptr;
    bool owns_session_ = true;
    int kernel_fd_ = -1;
    uint64_t next_unique_ = 2;
    fuse_buf buf_{};
};

}  // namespace fuselib_test
