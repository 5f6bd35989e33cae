// Character devices in user space through the fake kernel (this machine has no /dev/cuse): the
// CUSE_INIT answer with the device's description, the forwarding of device operations, and the
// limits of the description.

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/cuse_lowlevel.h"
#include "fuselib/test/fake_kernel.h"
#include "fuselib/test/log_capture.h"

namespace {

using fuselib_test::FakeKernel;
using fuselib_test::LogCapture;
using fuselib_test::Message;

struct Device {
    bool init = false;
    bool init_done = false;
    unsigned max_write_seen = 0;

    static Device* Of(fuse_req_t req) { return static_cast<Device*>(fuse_req_userdata(req)); }
};

struct cuse_lowlevel_ops DeviceOps() {
    struct cuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof(ops));
    ops.init = [](void* userdata, struct fuse_conn_info* conn) {
        static_cast<Device*>(userdata)->init = true;
        static_cast<Device*>(userdata)->max_write_seen = conn->max_write;
    };
    ops.init_done = [](void* userdata) { static_cast<Device*>(userdata)->init_done = true; };
    ops.open = [](fuse_req_t req, struct fuse_file_info* fi) {
        fi->fh = 7;
        fuse_reply_open(req, fi);
    };
    ops.read = [](fuse_req_t req, size_t size, off_t off, struct fuse_file_info* fi) {
        std::string data = "device data fh=" + std::to_string(fi->fh) + " off=" + std::to_string(off);
        fuse_reply_buf(req, data.data(), std::min(size, data.size()));
    };
    ops.write = [](fuse_req_t req, const char* buf, size_t size, off_t, struct fuse_file_info*) {
        fuse_reply_write(req, size);
    };
    return ops;
}

class CuseTest : public testing::Test {
protected:
    void TearDown() override {
        kernel_.reset();
        if (se_) fuse_session_destroy(se_);
    }

    struct fuse_session* New(const std::vector<std::string>& info) {
        info_storage_ = info;
        info_.clear();
        for (auto& s : info_storage_) info_.push_back(s.c_str());
        struct cuse_info ci;
        memset(&ci, 0, sizeof(ci));
        ci.dev_major = 10;
        ci.dev_minor = 200;
        ci.dev_info_argc = info_.size();
        ci.dev_info_argv = info_.data();
        ci.flags = CUSE_UNRESTRICTED_IOCTL;
        char prog[] = "cuse_test";
        char* argv[] = {prog, nullptr};
        struct fuse_args args = FUSE_ARGS_INIT(1, argv);
        struct cuse_lowlevel_ops ops = DeviceOps();
        struct fuse_session* se = cuse_lowlevel_new(&args, &ci, &ops, &device_);
        fuse_opt_free_args(&args);
        return se;
    }

    void Make() {
        se_ = New({"DEVNAME=fusedev"});
        ASSERT_NE(nullptr, se_);
        kernel_.reset(new FakeKernel(se_));
    }

    Message CuseInit() {
        cuse_init_in in{};
        in.major = 7;
        in.minor = 31;
        return kernel_->Call(CUSE_INIT, 0, in);
    }

    Device device_;
    std::vector<std::string> info_storage_;
    std::vector<const char*> info_;
    struct fuse_session* se_ = nullptr;
    std::unique_ptr<FakeKernel> kernel_;
};

TEST_F(CuseTest, InitAnswersWithTheDevicesDescription) {
    Make();
    Message reply = CuseInit();
    ASSERT_EQ(0, reply.error());
    ASSERT_EQ(sizeof(cuse_init_out) + strlen("DEVNAME=fusedev") + 1, reply.body.size());
    EXPECT_EQ(72u, sizeof(cuse_init_out));
    cuse_init_out out = reply.as<cuse_init_out>();
    EXPECT_EQ(7u, out.major);
    EXPECT_EQ(31u, out.minor);
    EXPECT_EQ((uint32_t)CUSE_UNRESTRICTED_IOCTL, out.flags);
    EXPECT_EQ(131072u, out.max_read);
    EXPECT_EQ(device_.max_write_seen, out.max_write);
    EXPECT_GT(out.max_write, 0u);
    EXPECT_EQ(10u, out.dev_major);
    EXPECT_EQ(200u, out.dev_minor);
    EXPECT_EQ(std::string("DEVNAME=fusedev") + '\0', reply.body.substr(sizeof(cuse_init_out)));
    EXPECT_TRUE(device_.init);
    EXPECT_TRUE(device_.init_done);
}

TEST_F(CuseTest, RequestsBeforeCuseInitAreRefused) {
    Make();
    fuse_init_in init{};
    init.major = 7;
    init.minor = 31;
    EXPECT_EQ(-EIO, kernel_->CallBytes(FUSE_INIT, 0, &init, 16).error());
    fuse_open_in open{};
    EXPECT_EQ(-EIO, kernel_->Call(FUSE_OPEN, 1, open).error());
    EXPECT_FALSE(device_.init);
    EXPECT_EQ(0, CuseInit().error());
}

TEST_F(CuseTest, DeviceOperationsAreForwardedAndMissingOnesRefused) {
    Make();
    ASSERT_EQ(0, CuseInit().error());
    fuse_open_in open{};
    Message opened = kernel_->Call(FUSE_OPEN, 1, open);
    ASSERT_EQ(0, opened.error());
    EXPECT_EQ(7u, opened.as<fuse_open_out>().fh);
    fuse_read_in read{};
    read.fh = 7;
    read.offset = 5;
    read.size = 100;
    EXPECT_EQ("device data fh=7 off=5", kernel_->Call(FUSE_READ, 1, read).body);
    fuse_ioctl_in ioctl{};
    EXPECT_EQ(-ENOSYS, kernel_->Call(FUSE_IOCTL, 1, ioctl).error()) << "the device has no ioctl";
    fuse_flush_in flush{};
    EXPECT_EQ(-ENOSYS, kernel_->Call(FUSE_FLUSH, 1, flush).error());
    EXPECT_EQ(-ENOSYS, kernel_->Call(FUSE_LOOKUP, 1).error()) << "no file-system requests";
}

TEST_F(CuseTest, TheDescriptionMayHoldUpTo4096Bytes) {
    // Two strings with their NULs: 4096 bytes in all.
    struct fuse_session* se = New({std::string(2047, 'a'), std::string(2047, 'b')});
    ASSERT_NE(nullptr, se);
    fuse_session_destroy(se);

    LogCapture log;
    EXPECT_EQ(nullptr, New({std::string(2047, 'a'), std::string(2048, 'b')}));
    EXPECT_TRUE(log.contains("cuse: dev_info (4097) too large, limit=4096\n")) << log.text();
}

TEST(CuseSetupTest, AMissingCuseDeviceFailsAndLeavesNothingBehind) {
    if (access("/dev/cuse", F_OK) == 0) GTEST_SKIP() << "/dev/cuse exists here";
    struct cuse_info ci;
    memset(&ci, 0, sizeof(ci));
    struct cuse_lowlevel_ops ops = DeviceOps();
    Device device;
    char prog[] = "cuse_test";
    char foreground[] = "-f";
    char* argv[] = {prog, foreground, nullptr};
    LogCapture log;
    int multithreaded = -1;
    EXPECT_EQ(nullptr, cuse_lowlevel_setup(2, argv, &ci, &ops, &multithreaded, &device));
    EXPECT_EQ(1, multithreaded);
    EXPECT_TRUE(log.contains("cuse: device not found, try 'modprobe cuse' first\n")) << log.text();
    EXPECT_EQ(1, cuse_lowlevel_main(2, argv, &ci, &ops, &device));

    struct sigaction sa;
    sigaction(SIGINT, nullptr, &sa);
    EXPECT_EQ(SIG_DFL, sa.sa_handler) << "no signal handler left installed";
}

}  // namespace
