// The variables every process carries.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zvar/test/test_variables.h"
#include "zvar/variable.h"

namespace zvar {
namespace {

using testing::WaitFor;

// Entries of /proc/self/fd other than "." and "..", less the directory's own descriptor.
int CountOpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        count += (name != "." && name != "..");
    }
    closedir(dir);
    return count - 1;
}

TEST(DefaultVariablesTest, DescriptorCountMatchesProc) {
    std::vector<int> extra;
    for (int i = 0; i < 5; ++i) {
        extra.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    // Other threads may hold a /proc file open for a moment; the cache lives 100 ms.
    EXPECT_TRUE(WaitFor(
        [] {
            const int expected = CountOpenDescriptors();
            return Variable::describe_exposed("process_fd_count") == std::to_string(expected);
        },
        5000))
        << Variable::describe_exposed("process_fd_count") << " vs " << CountOpenDescriptors();
    for (int fd : extra) {
        close(fd);
    }
}

TEST(DefaultVariablesTest, IdentityAndHost) {
    EXPECT_EQ(std::to_string(getpid()), Variable::describe_exposed("pid"));
    EXPECT_EQ(std::to_string(getppid()), Variable::describe_exposed("ppid"));
    EXPECT_EQ(std::to_string(sysconf(_SC_NPROCESSORS_ONLN)),
              Variable::describe_exposed("system_core_count"));
    EXPECT_EQ(40u, Variable::describe_exposed("base_revision").size());
    EXPECT_EQ(40u, Variable::describe_exposed("zvar_revision").size());
    EXPECT_FALSE(Variable::describe_exposed("kernel_version").empty());
    EXPECT_NE(std::string::npos, Variable::describe_exposed("gcc_version").find('.'));
    EXPECT_NE(std::string::npos, Variable::describe_exposed("process_cmdline").find("zvar_test"));
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    EXPECT_EQ(cwd, Variable::describe_exposed("process_work_dir"));
    // The sampler thread may be making the first read of the memory figures right now; until it
    // has, readers get the zero the cache starts from rather than wait.
    EXPECT_TRUE(WaitFor(
        [] { return std::stoll(Variable::describe_exposed("process_memory_resident")) > 0; },
        5000));
    EXPECT_EQ(0, std::stoll(Variable::describe_exposed("process_memory_resident")) %
                     getpagesize());
    EXPECT_GT(std::stoll(Variable::describe_exposed("process_thread_count")), 0);
}

TEST(DefaultVariablesTest, EveryNameIsRegistered) {
    const char* const names[] = {
        "zvar_revision", "base_revision", "pid", "ppid", "pgrp", "process_username",
        "process_faults_minor_second", "process_faults_major", "process_priority",
        "process_nice", "process_thread_count", "process_fd_count", "process_memory_virtual",
        "process_memory_resident", "process_memory_shared", "process_memory_text",
        "process_memory_data_and_stack", "system_loadavg_1m", "system_loadavg_5m",
        "system_loadavg_15m", "process_io_read_bytes_second", "process_io_write_bytes_second",
        "process_io_read_second", "process_io_write_second", "process_disk_read_bytes_second",
        "process_disk_write_bytes_second", "process_uptime", "system_core_count",
        "process_cpu_usage", "process_cpu_usage_system", "process_cpu_usage_user",
        "process_inblocks_second", "process_outblocks_second",
        "process_context_switches_voluntary_second",
        "process_context_switches_involuntary_second", "process_cmdline", "kernel_version",
        "gcc_version", "process_work_dir", "zvar_dump_interval"};
    for (const char* name : names) {
        std::ostringstream os;
        EXPECT_EQ(0, Variable::describe_exposed(name, os)) << name;
    }
}

TEST(DefaultVariablesTest, UptimeAndCpuUsageForms) {
    const std::string uptime = Variable::describe_exposed("process_uptime");
    const size_t point = uptime.find('.');
    ASSERT_NE(std::string::npos, point);
    EXPECT_EQ(6u, uptime.size() - point - 1);
    ASSERT_TRUE(WaitFor([] { return Variable::describe_exposed("process_cpu_usage") != "0"; },
                        5000));
    const std::string usage = Variable::describe_exposed("process_cpu_usage");
    ASSERT_NE(std::string::npos, usage.find('.'));
    EXPECT_EQ(3u, usage.size() - usage.find('.') - 1) << usage;
}

}  // namespace
}  // namespace zvar
