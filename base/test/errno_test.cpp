#include "base/errno.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

const int kStaticCode = 30001;
const char kStaticDescription[] = "registered from a static initialiser";
const int kStaticRegistration =
    base::DescribeCustomizedErrno(kStaticCode, "ESTATIC", kStaticDescription);

TEST(BerrorTest, SystemCodesGiveSystemTexts) {
    EXPECT_STREQ(strerror(EINVAL), berror(EINVAL));
    EXPECT_STREQ("Invalid argument", berror(EINVAL));
    errno = ENOENT;
    EXPECT_STREQ("No such file or directory", berror());
}

TEST(BerrorTest, UnknownCodes) {
    EXPECT_STREQ("General error -1", berror(-1));
    // In range but unknown to the system: the system's own text.
    EXPECT_STREQ("Unknown error 29999", berror(29999));
    // Out of range: formatted here.
    EXPECT_STREQ("Unknown error 40000", berror(40000));
    EXPECT_STREQ("Unknown error -40000", berror(-40000));
}

TEST(BerrorTest, TextBelongsToTheCallingThread) {
    const char* mine = berror(40000);
    std::thread other([] { EXPECT_STREQ("Unknown error 40001", berror(40001)); });
    other.join();
    EXPECT_STREQ("Unknown error 40000", mine);
}

TEST(DescribeCustomizedErrnoTest, RegisteredDescriptionIsTheText) {
    EXPECT_EQ(0, kStaticRegistration);
    EXPECT_STREQ(kStaticDescription, berror(kStaticCode));

    ASSERT_EQ(0, base::DescribeCustomizedErrno(30002, "ESECOND", "second description"));
    EXPECT_STREQ("second description", berror(30002));
    EXPECT_STREQ("Unknown error 30003", berror(30003));
}

TEST(DescribeCustomizedErrnoTest, GeneralErrorIsNeverOverridden) {
    ASSERT_EQ(0, base::DescribeCustomizedErrno(-1, "EMINUSONE", "minus one"));
    EXPECT_STREQ("General error -1", berror(-1));
}

TEST(DescribeCustomizedErrnoTest, RepeatedRegistration) {
    ASSERT_EQ(0, base::DescribeCustomizedErrno(30010, "EREPEAT", "first text"));

    // The same library loaded twice registers the same text again: tolerated with a warning.
    const std::string same_text("first text");
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, base::DescribeCustomizedErrno(30010, "EREPEAT", same_text.c_str()));
    EXPECT_EQ("WARNING: Detected shared library loading\n", testing::internal::GetCapturedStderr());
    EXPECT_STREQ("first text", berror(30010));

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, base::DescribeCustomizedErrno(30010, "EREPEAT", "other text"));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_STREQ("other text", berror(30010));
}

TEST(DescribeCustomizedErrnoDeathTest, ConflictsEndTheProcess) {
    EXPECT_EXIT(base::DescribeCustomizedErrno(40000, "EFAR", "too far"),
                testing::ExitedWithCode(1), "Fail to define EFAR\\(40000\\) which is out of range");
    EXPECT_EXIT(base::DescribeCustomizedErrno(EINVAL, "EMINE", "mine"), testing::ExitedWithCode(1),
                "Fail to define EMINE\\(22\\) which is already defined as `Invalid argument'");
}

}  // namespace
