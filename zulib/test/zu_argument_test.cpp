#include "zulib/zu_argument.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reads words (after a program name) into a fresh record.
class ArgumentTest : public testing::Test {
protected:
    void TearDown() override { argument_destroy(args_); }

    int Read(std::vector<std::string> words) {
        words.insert(words.begin(), "prog");
        words_ = words;
        std::vector<char*> argv;
        for (std::string& w : words_) argv.push_back(&w[0]);
        argument_destroy(args_);
        args_ = argument_init();
        return read_argument(args_, static_cast<int>(argv.size()), argv.data());
    }
    std::string Option(char letter) {
        char value[256];
        int size = sizeof(value);
        return get_one_option(args_, letter, value, &size) > 1 || size > 0 ? value : "";
    }

    zu_argu_stru_t* args_ = nullptr;
    std::vector<std::string> words_;
};

TEST_F(ArgumentTest, LetterWithValueAndGroupsWithout) {
    ASSERT_EQ(0, Read({"-a", "x", "-bc", "y"}));
    char value[16];
    int size = sizeof(value);
    EXPECT_EQ(1, get_one_option(args_, 'a', value, &size));
    EXPECT_STREQ("x", value);
    EXPECT_EQ(1, size);
    EXPECT_EQ(1, args_->cur_opt);
    size = sizeof(value);
    EXPECT_EQ(1, get_one_option(args_, 'b', value, &size));  // present, no value
    size = sizeof(value);
    EXPECT_EQ(0, get_one_option(args_, 'z', value, &size));
    EXPECT_EQ(0, size);
    EXPECT_STREQ("", value);
    // The word after a two-letter group is a plain argument.
    ASSERT_EQ(1, args_->arg_num);
    size = sizeof(value);
    EXPECT_EQ(1, get_base_argument(args_, 0, value, &size));
    EXPECT_STREQ("y", value);
}

TEST_F(ArgumentTest, LongOptionsAndPlainWords) {
    ASSERT_EQ(0, Read({"first", "--name", "v", "second", "--", "third"}));
    char value[16];
    int size = sizeof(value);
    EXPECT_EQ(1, get_one_complex_option(args_, const_cast<char*>("name"), value, &size));
    EXPECT_STREQ("v", value);
    EXPECT_EQ(1, size);
    EXPECT_EQ(1, args_->cur_mopt);
    EXPECT_EQ(0, args_->opt_num);
    ASSERT_EQ(3, args_->arg_num);
    const char* expected[] = {"first", "second", "third"};
    for (int i = 0; i < 3; ++i) {
        size = sizeof(value);
        EXPECT_EQ(static_cast<int>(strlen(expected[i])), get_base_argument(args_, i, value, &size));
        EXPECT_STREQ(expected[i], value);
    }
    size = sizeof(value);
    EXPECT_EQ(0, get_base_argument(args_, 3, value, &size));
    EXPECT_EQ(0, get_base_argument(args_, -1, value, &size));
    size = 3;
    EXPECT_EQ(0, get_base_argument(args_, 0, value, &size));  // "first" does not fit
    EXPECT_STREQ("", value);
}

TEST_F(ArgumentTest, ValueThatDoesNotFitIsCut) {
    ASSERT_EQ(0, Read({"-k", "abcd"}));
    char value[4];
    int size = sizeof(value);
    EXPECT_EQ(0, get_one_option(args_, 'k', value, &size));
    EXPECT_STREQ("abc", value);
    EXPECT_EQ(0, args_->cur_opt);
}

TEST_F(ArgumentTest, TablesOverflow) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Read({"-abcdefghijklmnopqrst"}));
    EXPECT_EQ("ARG_ERROR: two many option parameters 20 have been inputed.\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(19, args_->opt_num);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Read({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
    EXPECT_EQ("ARG_ERROR: two many basic parameters 10 have been inputed.\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(9, args_->arg_num);
}

}  // namespace
