#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse_log.h"
#include "fuselib/include/fuse_opt.h"
#include "fuselib/test/log_capture.h"

namespace {

TEST(LogTest, ReplacementReceivesParserErrorsAndStandardErrorStaysQuiet) {
    std::string argv0 = "prog", group = "-o";
    std::vector<char*> raw = {&argv0[0], &group[0]};
    fuse_args args = FUSE_ARGS_INIT(2, raw.data());

    testing::internal::CaptureStderr();
    {
        fuselib_test::LogCapture log;
        EXPECT_EQ(-1, fuse_opt_parse(&args, nullptr, nullptr, nullptr));
        EXPECT_EQ("fuse: missing argument after `-o'\n", log.text());
        EXPECT_EQ(FUSE_LOG_ERR, log.last_level());
    }
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(LogTest, NullRestoresStandardError) {
    {
        fuselib_test::LogCapture log;
    }  // its destructor installs null
    testing::internal::CaptureStderr();
    fuse_log(FUSE_LOG_ERR, "fuse: %s %d\n", "to stderr", 7);
    EXPECT_EQ("fuse: to stderr 7\n", testing::internal::GetCapturedStderr());
}

}  // namespace
