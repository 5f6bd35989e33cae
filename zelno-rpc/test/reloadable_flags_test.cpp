// Flag validators, the version texts and tag splitting.

#include "zelno-rpc/reloadable_flags.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/tag_splitter.h"
#include "zelno-rpc/version.h"
#include "zvar/variable.h"

DEFINE_int32(zelno_rpc_test_positive_flag, 5, "a flag of this test");

namespace zelno {
namespace rpc {
namespace {

TEST(ReloadableFlagsTest, IntegerValidatorsAtTheirBounds) {
    EXPECT_FALSE(PositiveInteger("f", int32_t(0)));
    EXPECT_TRUE(PositiveInteger("f", int32_t(1)));
    EXPECT_FALSE(PositiveInteger("f", int64_t(0)));
    EXPECT_TRUE(PositiveInteger("f", int64_t(1)));
    EXPECT_TRUE(NonNegativeInteger("f", int32_t(0)));
    EXPECT_FALSE(NonNegativeInteger("f", int32_t(-1)));
    EXPECT_TRUE(NonNegativeInteger("f", int64_t(0)));
    EXPECT_FALSE(NonNegativeInteger("f", int64_t(-1)));
    EXPECT_TRUE(PassValidate("f", false));
    EXPECT_TRUE(PassValidate("f", -1.5));
}

TEST(ReloadableFlagsTest, RegisteredValidatorRefusesBadValues) {
    gflags::FlagSaver saver;
    ASSERT_TRUE(RegisterFlagValidatorOrDie(&FLAGS_zelno_rpc_test_positive_flag, PositiveInteger));
    EXPECT_TRUE(gflags::SetCommandLineOption("zelno_rpc_test_positive_flag", "0").empty());
    EXPECT_EQ(5, FLAGS_zelno_rpc_test_positive_flag);
    EXPECT_FALSE(gflags::SetCommandLineOption("zelno_rpc_test_positive_flag", "7").empty());
    EXPECT_EQ(7, FLAGS_zelno_rpc_test_positive_flag);
}

TEST(ReloadableFlagsTest, RefusedRegistrationEndsTheProcess) {
    static int32_t not_a_flag = 0;
    EXPECT_EXIT(RegisterFlagValidatorOrDie(&not_a_flag, PositiveInteger),
                ::testing::ExitedWithCode(1), "");
}

TEST(VersionTest, TextsNameTheBuild) {
    const std::string revision = VersionInfo::Revision();
    ASSERT_EQ(40u, revision.size());
    EXPECT_EQ(std::string::npos, revision.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ("5.0.15", VersionInfo::MeshVersion());
    const std::string xds = VersionInfo::XDSVersion();
    EXPECT_EQ(69u, xds.size());
    EXPECT_EQ(revision + "/5.0.15/Clean/RELEASE/OpenSSL", xds);
    EXPECT_EQ(revision, zvar::Variable::describe_exposed("rpc_revision"));
}

TEST(TagSplitterTest, PairsBecomeASortedMap) {
    CommaTagSplitter splitter;
    std::map<std::string, std::string> tags = {{"stale", "x"}};
    EXPECT_TRUE(splitter.Split("idc:a,env:b", &tags));
    EXPECT_EQ((std::map<std::string, std::string>{{"env", "b"}, {"idc", "a"}}), tags);
    EXPECT_TRUE(splitter.Split("", &tags));
    EXPECT_TRUE(tags.empty());
}

TEST(TagSplitterTest, DuplicateKeysKeepTheFirstValue) {
    base::LogCapture log;
    CommaTagSplitter splitter;
    std::map<std::string, std::string> tags;
    EXPECT_TRUE(splitter.Split("idc:a,idc:b", &tags));
    EXPECT_EQ((std::map<std::string, std::string>{{"idc", "a"}}), tags);
    EXPECT_TRUE(log.contains("Duplicate key idc in tag: idc:a,idc:b"));
}

TEST(TagSplitterTest, BadTagsAreRefused) {
    CommaTagSplitter splitter;
    std::map<std::string, std::string> tags;
    {
        base::LogCapture log;
        EXPECT_FALSE(splitter.Split("idc:,env:b", &tags));
        EXPECT_TRUE(log.contains("Invalid tag: idc:,env:b"));
    }
    {
        base::LogCapture log;
        EXPECT_FALSE(splitter.Split("env:b,:x", &tags));
        EXPECT_TRUE(log.contains("Invalid tag: env:b,:x"));
        EXPECT_EQ(1u, tags.size());  // the pairs before the bad one stay
    }
    {
        base::LogCapture log;
        EXPECT_FALSE(splitter.Split("idc", &tags));
        EXPECT_TRUE(log.contains("Fail to split tag: idc"));
        EXPECT_TRUE(tags.empty());
    }
}

TEST(TagSplitterTest, TagsJoinInTheirOrder) {
    EXPECT_EQ("", CommaTagSplitter::TagsToString({}));
    EXPECT_EQ("a,b,c", CommaTagSplitter::TagsToString({"c", "a", "b"}));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
