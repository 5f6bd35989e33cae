#include "zvar/gflag.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <gflags/gflags.h>

#include "zvar/secret_flag.h"

DEFINE_int32(gflag_test_number, 10, "A number for the flag variable tests");
DEFINE_bool(gflag_test_switch, false, "A switch for the flag variable tests");
DEFINE_string(gflag_test_text, "abc", "A text for the flag variable tests");
DEFINE_bool(gflag_test_use_token, false, "A switch whose name looks secret");
DEFINE_string(gflag_test_api_key, "s3cr3t", "A secret for the flag variable tests");
DEFINE_int32(GflagTestMixedCase, 1, "A flag whose name normalisation changes");

static bool refuse_negative(const char*, int32_t value) { return value >= 0; }
DEFINE_validator(gflag_test_number, refuse_negative);

namespace zvar {
namespace {

TEST(GFlagTest, DescribesTheFlagsCurrentValue) {
    GFlag number("gflag_test_number");
    GFlag text("gflag_test_text");
    EXPECT_EQ("10", Variable::describe_exposed("gflag_test_number", true));
    EXPECT_EQ("\"abc\"", Variable::describe_exposed("gflag_test_text", true));
    EXPECT_EQ("abc", Variable::describe_exposed("gflag_test_text", false));

    ASSERT_TRUE(number.set_value("12"));
    EXPECT_EQ("12", number.get_value());
    EXPECT_FALSE(number.set_value("-1"));  // refused by the validator
    EXPECT_EQ(12, FLAGS_gflag_test_number);
    number.set_value("10");
}

TEST(GFlagTest, TypedValues) {
    GFlag number("gflag_test_number");
    GFlag on_off("gflag_test_switch");
    boost::any value;
    number.get_value(&value);
    EXPECT_EQ(10, boost::any_cast<int32_t>(value));
    on_off.get_value(&value);
    EXPECT_FALSE(boost::any_cast<bool>(value));
}

TEST(GFlagTest, NormalisedNamesNeedTheTwoArgumentForm) {
    GFlag changed("GflagTestMixedCase");
    EXPECT_EQ("gflag_test_mixed_case", changed.name());
    EXPECT_EQ("\"Unknown gflag=gflag_test_mixed_case\"",
              Variable::describe_exposed("gflag_test_mixed_case", true));

    GFlag kept("flags", "GflagTestMixedCase");
    EXPECT_EQ("flags_gflag_test_mixed_case", kept.name());
    EXPECT_EQ("1", Variable::describe_exposed("flags_gflag_test_mixed_case"));

    GFlag duplicate("gflag_test_mixed_case");
    EXPECT_TRUE(duplicate.name().empty());
    EXPECT_EQ("Unknown gflag=", duplicate.get_value());
}

TEST(GFlagTest, SecretValuesAreMasked) {
    GFlag secret("gflag_test_api_key");
    EXPECT_EQ("\"******\"", Variable::describe_exposed("gflag_test_api_key", true));
    EXPECT_EQ("******", secret.get_value());
    boost::any value;
    secret.get_value(&value);
    EXPECT_EQ("******", boost::any_cast<std::string>(value));
}

TEST(SecretFlagTest, NamesThatHoldSecrets) {
    const struct {
        const char* name;
        bool secret;
    } cases[] = {
        {"s3_secret_key", true},  {"zobs_access_key", true}, {"auth_token", true},
        {"db_Password", true},    {"TOKEN", true},           {"zvar_dump_file", false},
        {"tovrafs_namespace", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.secret, is_secret_flag_name(c.name)) << c.name;
    }
}

TEST(SecretFlagTest, CommandLinesHideSecretValues) {
    const struct {
        std::vector<std::string> arguments;
        const char* joined;
    } cases[] = {
        {{"prog", "-a", "b"}, "prog -a b"},
        {{"rozoduduru", "--zobs_secret_key=abc", "/mnt"}, "rozoduduru --zobs_secret_key=****** /mnt"},
        {{"prog", "-auth_token=xyz"}, "prog -auth_token=******"},
        {{"prog", "--password", "hunter2", "/mnt"}, "prog --password ****** /mnt"},
        // A bool flag takes no separate value, so the next argument is not masked.
        {{"prog", "--gflag_test_use_token", "x"}, "prog --gflag_test_use_token x"},
        {{"prog", "--", "--token=visible"}, "prog -- --token=******"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.joined, join_arguments_masking_secrets(c.arguments));
    }
}

}  // namespace
}  // namespace zvar
