#include "base/command_output.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

typedef int (*RunFunction)(std::ostream&, const std::vector<std::string>&, CommandStderr);

struct Path {
    const char* name;
    RunFunction run;
};

const Path kPaths[] = {
    {"spawn", read_command_output_through_spawn},
    {"clone", read_command_output_through_clone},
};

std::string Ends(const std::string& s, size_t n) { return s.size() < n ? s : s.substr(s.size() - n); }

TEST(CommandOutputTest, ExitStatusSignalsAndLongOutput) {
    std::string expected_long;
    for (int i = 1; i <= 3000; ++i) {
        expected_long += std::to_string(i) + "\n";
    }
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        std::ostringstream quiet;
        EXPECT_EQ(3, path.run(quiet, {"/bin/sh", "-c", "exit 3"}, CommandStderr::kInherit));
        EXPECT_EQ("", quiet.str());

        std::ostringstream killed;
        errno = 0;
        EXPECT_EQ(-1, path.run(killed, {"/bin/sh", "-c", "echo before; kill -9 $$"},
                               CommandStderr::kInherit));
        EXPECT_EQ(ECHILD, errno);
        EXPECT_EQ(0u, killed.str().find("before\n")) << killed.str();
        EXPECT_EQ("was killed by signal 9", Ends(killed.str(), 22)) << killed.str();

        std::ostringstream long_output;
        EXPECT_EQ(0, path.run(long_output, {"seq", "1", "3000"}, CommandStderr::kInherit));
        EXPECT_GT(expected_long.size(), 1024u);
        EXPECT_EQ(expected_long, long_output.str());
    }
}

TEST(CommandOutputTest, ArgumentsAreNeverShellSyntax) {
    char dir[] = "/tmp/command_output_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string marker = std::string(dir) + "/made";
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        const std::string word = "x; touch " + marker + " $(touch " + marker + ")";
        std::ostringstream os;
        EXPECT_EQ(0, path.run(os, {"/bin/echo", word}, CommandStderr::kInherit));
        EXPECT_EQ(word + "\n", os.str());
        EXPECT_NE(0, access(marker.c_str(), F_OK));
    }
    rmdir(dir);
}

TEST(CommandOutputTest, StandardErrorGoesWhereAsked) {
    const std::vector<std::string> both = {"/bin/sh", "-c", "echo out; echo err >&2"};
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        std::ostringstream merged;
        EXPECT_EQ(0, path.run(merged, both, CommandStderr::kToOutput));
        EXPECT_EQ("out\nerr\n", merged.str());
        std::ostringstream discarded;
        EXPECT_EQ(0, path.run(discarded, both, CommandStderr::kDiscard));
        EXPECT_EQ("out\n", discarded.str());
    }
}

TEST(CommandOutputTest, MissingProgramsAndEmptyVectorsFail) {
    std::ostringstream os;
    errno = 0;
    EXPECT_EQ(-1, read_command_output_through_spawn(os, {}, CommandStderr::kInherit));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, read_command_output_through_spawn(os, {"/nonexistent/program"},
                                                    CommandStderr::kInherit));
    // The clone child reports a failed exec as status 127, as a shell would.
    EXPECT_EQ(127, read_command_output_through_clone(os, {"/nonexistent/program"},
                                                     CommandStderr::kInherit));
    EXPECT_EQ("", os.str());
}

}  // namespace
}  // namespace base
