// The once-a-second background task and the version report.

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/iobuf.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/global_update.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/version_report.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {
namespace {

// The value of an exposed variable, or -1 while it is not (yet) exposed.
int64_t ExposedNumber(const std::string& name) {
    const std::string text = zvar::Variable::describe_exposed(name);
    return text.empty() ? -1 : strtoll(text.c_str(), nullptr, 10);
}

// Waits up to `timeout_s` seconds for `condition`.
template <typename Condition>
bool WaitFor(Condition condition, int timeout_s) {
    const int64_t deadline = base::gettimeofday_us() + timeout_s * 1000000L;
    while (!condition()) {
        if (base::gettimeofday_us() > deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

TEST(GlobalUpdateTest, IOBufBlockMetricsFollowTheBuffersMade) {
    GlobalInitializeOrDie();
    ASSERT_TRUE(WaitFor([] { return ExposedNumber("iobuf_block_count") >= 0; }, 5));
    EXPECT_GE(ExposedNumber("rpc_server_count"), 0);
    EXPECT_FALSE(zvar::Variable::describe_exposed("iobuf_newbigview_second").empty());
    const int64_t blocks_before = ExposedNumber("iobuf_block_count");
    const int64_t memory_before = ExposedNumber("iobuf_block_memory");
    std::vector<std::unique_ptr<base::IOBuf>> buffers;
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 64; ++i) {
        buffers.emplace_back(new base::IOBuf);
        buffers.back()->append(chunk);
    }
    EXPECT_GT(ExposedNumber("iobuf_block_count"), blocks_before);
    EXPECT_GT(ExposedNumber("iobuf_block_memory"), memory_before);
}

TEST(GlobalUpdateTest, BuiltinServerStartsOnlyWithTheFlag) {
    GlobalInitializeOrDie();
    // A port file in the working directory must not start anything.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    char dir[] = "/tmp/global_update_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_EQ(0, chdir(dir));
    FILE* file = fopen("dummy_server.port", "w");
    ASSERT_NE(nullptr, file);
    fputs("0\n", file);
    fclose(file);
    sleep(2);
    EXPECT_FALSE(IsDummyServerRunning());
    unlink("dummy_server.port");
    ASSERT_EQ(0, chdir(cwd));
    rmdir(dir);

    gflags::FlagSaver saver;
    FLAGS_dummy_server_port = 0;
    ASSERT_TRUE(WaitFor([] { return IsDummyServerRunning(); }, 5));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
