// The executable: one command per run, its exit status, and the request it sends, replayed with
// curl against the same fake.

#include <stdio.h>
#include <sys/wait.h>

#include "tools/test/admin_test_support.h"

namespace tovrafs {
namespace {

using ::testing::HasSubstr;

// Runs a shell command line; its standard output and error together, and its exit status.
int Shell(const std::string& command_line, std::string* output) {
    output->clear();
    FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output->append(buffer, n);
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CliTest : public AdminTest {
protected:
    std::string Cli(const std::string& arguments) {
        return std::string("timeout 60 ") + TOVRAFS_CLI_PATH + " " + arguments;
    }
};

TEST_F(CliTest, ExitStatusFollowsTheCommand) {
    std::string output;
    EXPECT_EQ(2, Shell(Cli("no_such_command"), &output));
    EXPECT_THAT(output, HasSubstr("unknown command no_such_command"));
    EXPECT_EQ(2, Shell(Cli(""), &output));

    EXPECT_EQ(1, Shell(Cli("stat_cluster"), &output));
    EXPECT_THAT(output, HasSubstr("invald argument master_node\n"));

    ASSERT_TRUE(_master->Ok(R"({"cmd": "set_pool", "name": "p", "status": 3, "bg_num": 8})"));
    EXPECT_EQ(0, Shell(Cli("stat_cluster --master_node=" + _master->address()), &output))
        << output;
    EXPECT_THAT(output, HasSubstr("succeed to stat_cluster\npool_name:p\nstatus:normal\n"));

    Reply("list_namespace", R"({"namespace_lists": [{"nsid": 7, "ns_name": "n\ta"}]})");
    EXPECT_EQ(0, Shell(Cli("list_namespace --print_protobuf --master_node=" +
                           _master->address()),
                       &output));
    EXPECT_THAT(output, HasSubstr("ns_meta: nsid: 7 ns_name: \"n\\ta\"\n"));
}

TEST_F(CliTest, CurlOfTheSentRequestGetsTheSameReply) {
    Reply("query_group", R"({"endpoint": "E"})");
    std::string output;
    ASSERT_EQ(0, Shell(Cli("query_namespace_group --group=g1 --master_node=" +
                           _master->address()),
                       &output))
        << output;
    EXPECT_THAT(output, HasSubstr("g1:E\n"));
    const std::vector<std::string> bodies = Bodies("query_group");
    ASSERT_EQ(1u, bodies.size());
    EXPECT_THAT(bodies[0], HasSubstr("\"name\":\"g1\""));
    if (Shell("command -v curl", &output) != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    ASSERT_EQ(0, Shell("curl -s -m 10 -X POST -d '" + bodies[0] + "' http://" +
                           _master->address() + "/tovrafs.NamespaceManagerService/query_group",
                       &output));
    EXPECT_EQ("{\"status\":{\"errcode\":0},\"endpoint\":\"E\"}", output);
}

}  // namespace
}  // namespace tovrafs
