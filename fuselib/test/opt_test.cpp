#include <stddef.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse_opt.h"
#include "fuselib/test/log_capture.h"

namespace {

using fuselib_test::LogCapture;

class OptParseTest;

// The record the templates point into; owner collects what the handler was handed.
struct Record {
    OptParseTest* owner = nullptr;
    int ro = 0;
    unsigned max_read = 0;
    char* name = nullptr;
    char* x = nullptr;
    ~Record() {
        free(name);
        free(x);
    }
};

const int kKeyKernel = 10;

class OptParseTest : public testing::Test {
protected:
    // Parses argv against opts with a handler that records its calls; returns the parse result.
    int Parse(std::vector<std::string> argv, const fuse_opt* opts, int handler_result = 1) {
        fuse_opt_free_args(&args_);
        strings_ = std::move(argv);
        std::vector<char*> raw;
        for (auto& s : strings_) raw.push_back(&s[0]);
        raw_ = raw;
        args_ = FUSE_ARGS_INIT((int)raw_.size(), raw_.data());
        handler_result_ = handler_result;
        record_.owner = this;
        return fuse_opt_parse(&args_, &record_, opts, Handler);
    }

    std::vector<std::string> Args() const {
        std::vector<std::string> out;
        for (int i = 0; i < args_.argc; i++) out.push_back(args_.argv[i]);
        return out;
    }

    void TearDown() override { fuse_opt_free_args(&args_); }

    static int Handler(void* data, const char* arg, int key, fuse_args* outargs) {
        (void)outargs;
        OptParseTest* self = static_cast<Record*>(data)->owner;
        self->calls_.push_back(std::to_string(key) + ":" + arg);
        return self->handler_result_;
    }

    Record record_;
    std::vector<std::string> calls_;
    std::vector<std::string> strings_;
    std::vector<char*> raw_;
    fuse_args args_ = FUSE_ARGS_INIT(0, nullptr);
    int handler_result_ = 1;
};

#define REC(t, field, v) { t, offsetof(Record, field), v }

const fuse_opt kOpts[] = {
    REC("ro", ro, 1),
    REC("max_read=%u", max_read, 0),
    FUSE_OPT_KEY("max_read=", kKeyKernel),
    REC("name=%s", name, 0),
    REC("-x %s", x, 0),
    FUSE_OPT_END,
};

TEST_F(OptParseTest, RetainedGroupOptionsAreEscapedAgain) {
    ASSERT_EQ(0, Parse({"prog", "-o", "ro,fsname=a\\,b"}, kOpts));
    EXPECT_EQ(1, record_.ro);
    EXPECT_EQ((std::vector<std::string>{"prog", "-o", "fsname=a\\,b"}), Args());
    EXPECT_EQ((std::vector<std::string>{"-1:fsname=a,b"}), calls_);
}

TEST_F(OptParseTest, OctalEscapeDoesNotSplit) {
    ASSERT_EQ(0, Parse({"prog", "-oname=a\\054b,ro"}, kOpts));
    ASSERT_NE(nullptr, record_.name);
    EXPECT_STREQ("a,b", record_.name);
    EXPECT_EQ(1, record_.ro);
    EXPECT_EQ((std::vector<std::string>{"prog"}), Args());
}

TEST_F(OptParseTest, OneTextMatchesEveryTemplateInOrder) {
    ASSERT_EQ(0, Parse({"prog", "-o", "max_read=4096"}, kOpts, 0));
    EXPECT_EQ(4096u, record_.max_read);
    EXPECT_EQ((std::vector<std::string>{std::to_string(kKeyKernel) + ":max_read=4096"}), calls_);
    EXPECT_EQ((std::vector<std::string>{"prog"}), Args()) << "the handler dropped it";
}

TEST_F(OptParseTest, SeparateParameterTemplate) {
    ASSERT_EQ(0, Parse({"prog", "-xvalue"}, kOpts));
    EXPECT_STREQ("value", record_.x);
    ASSERT_EQ(0, Parse({"prog", "-x", "other", "rest"}, kOpts));
    EXPECT_STREQ("other", record_.x);
    EXPECT_EQ((std::vector<std::string>{"-2:rest"}), calls_);
}

TEST_F(OptParseTest, FailuresLogAndLeaveArgumentsUnchanged) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {{"prog", "-o", "max_read=many"}, "fuse: invalid parameter in option `max_read=many'\n"},
        {{"prog", "-x"}, "fuse: missing argument after `-x'\n"},
        {{"prog", "ro", "-o"}, "fuse: missing argument after `-o'\n"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::vector<std::string> argv = c.argv;
        EXPECT_EQ(-1, Parse(argv, kOpts)) << c.message;
        EXPECT_EQ(c.message, log.text());
        EXPECT_EQ(FUSE_LOG_ERR, log.last_level());
        EXPECT_EQ(0, args_.allocated) << "args are left as they were";
        EXPECT_EQ(argv, Args());
    }
}

TEST_F(OptParseTest, HandlerFailureFailsTheParse) {
    EXPECT_EQ(-1, Parse({"prog", "-unknown"}, kOpts, -1));
    EXPECT_EQ((std::vector<std::string>{"-1:-unknown"}), calls_);
}

TEST_F(OptParseTest, EverythingAfterDoubleDashIsANonOption) {
    ASSERT_EQ(0, Parse({"prog", "a", "--", "-o", "ro", "--"}, kOpts));
    EXPECT_EQ(0, record_.ro);
    EXPECT_EQ((std::vector<std::string>{"-2:a", "-2:-o", "-2:ro", "-2:--"}), calls_);
    EXPECT_EQ((std::vector<std::string>{"prog", "a", "--", "-o", "ro", "--"}), Args());
}

TEST_F(OptParseTest, TrailingDoubleDashIsDropped) {
    ASSERT_EQ(0, Parse({"prog", "-d", "--"}, kOpts));
    EXPECT_EQ((std::vector<std::string>{"prog", "-d"}), Args());
    ASSERT_EQ(0, Parse({"prog", "-okept", "--"}, kOpts));
    EXPECT_EQ((std::vector<std::string>{"prog", "-o", "kept"}), Args());
}

TEST_F(OptParseTest, EmptyArgumentsReturnAtOnce) {
    EXPECT_EQ(0, fuse_opt_parse(nullptr, &record_, kOpts, Handler));
    fuse_args empty = FUSE_ARGS_INIT(0, nullptr);
    EXPECT_EQ(0, fuse_opt_parse(&empty, &record_, kOpts, Handler));
    EXPECT_TRUE(calls_.empty());
}

TEST(OptParseWithoutTableTest, EverythingIsRetained) {
    std::vector<std::string> strings = {"prog", "-f", "-o", "a,b", "mnt"};
    std::vector<char*> raw;
    for (auto& s : strings) raw.push_back(&s[0]);
    fuse_args args = FUSE_ARGS_INIT((int)raw.size(), raw.data());
    ASSERT_EQ(0, fuse_opt_parse(&args, nullptr, nullptr, nullptr));
    std::vector<std::string> out(args.argv, args.argv + args.argc);
    EXPECT_EQ((std::vector<std::string>{"prog", "-o", "a,b", "-f", "mnt"}), out);
    fuse_opt_free_args(&args);
}

TEST(OptStringTest, AddOptJoinsWithCommas) {
    char* opts = nullptr;
    ASSERT_EQ(0, fuse_opt_add_opt(&opts, "a"));
    ASSERT_EQ(0, fuse_opt_add_opt(&opts, "b"));
    EXPECT_STREQ("a,b", opts);
    ASSERT_EQ(0, fuse_opt_add_opt_escaped(&opts, "x,y\\z"));
    EXPECT_STREQ("a,b,x\\,y\\\\z", opts);
    free(opts);
}

TEST(OptArgsTest, AddAndInsert) {
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    ASSERT_EQ(0, fuse_opt_add_arg(&args, "prog"));
    ASSERT_EQ(0, fuse_opt_add_arg(&args, "c"));
    ASSERT_EQ(0, fuse_opt_insert_arg(&args, 1, "b"));
    ASSERT_EQ(0, fuse_opt_insert_arg(&args, 3, "d"));
    ASSERT_EQ(4, args.argc);
    EXPECT_STREQ("prog", args.argv[0]);
    EXPECT_STREQ("b", args.argv[1]);
    EXPECT_STREQ("c", args.argv[2]);
    EXPECT_STREQ("d", args.argv[3]);
    EXPECT_EQ(nullptr, args.argv[4]);
    fuse_opt_free_args(&args);
    EXPECT_EQ(0, args.argc);
    EXPECT_EQ(nullptr, args.argv);
}

TEST(OptMatchTest, MatchesByTemplateForm) {
    const fuse_opt opts[] = {FUSE_OPT_KEY("exact", 1), FUSE_OPT_KEY("prefix=", 2), FUSE_OPT_KEY("readdirplus=no", 3),
                             FUSE_OPT_END};
    EXPECT_EQ(1, fuse_opt_match(opts, "exact"));
    EXPECT_EQ(0, fuse_opt_match(opts, "exactly"));
    EXPECT_EQ(1, fuse_opt_match(opts, "prefix=anything"));
    EXPECT_EQ(1, fuse_opt_match(opts, "readdirplus=no"));
    EXPECT_EQ(0, fuse_opt_match(opts, "readdirplus=yes"));
    EXPECT_EQ(0, fuse_opt_match(nullptr, "exact"));
}

}  // namespace
