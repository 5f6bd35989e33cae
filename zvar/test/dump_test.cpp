// The dumping thread and the dump files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gflags/gflags.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "zvar/file_dumper.h"
#include "zvar/gflag.h"
#include "zvar/latency_recorder.h"
#include "zvar/mvariable.h"
#include "zvar/reducer.h"
#include "zvar/status.h"
#include "zvar/test/test_variables.h"

DEFINE_string(dump_test_secret, "do-not-dump-me", "A secret flag shown in the dump");

namespace zvar {
namespace {

using testing::WaitFor;

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zvar_dump_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
    }
    void TearDown() override {
        // The dumping thread lives on; stop it writing here before the directory goes.
        GFLAGS_NAMESPACE::SetCommandLineOption("zvar_dump", "false");
        GFLAGS_NAMESPACE::SetCommandLineOption("mzvar_dump", "false");
        usleep(200 * 1000);
        base::DeleteFile(base::FilePath(_dir), true);
    }

    std::string Path(const std::string& relative) const { return _dir + "/" + relative; }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    static int Mode(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }

    std::string _dir;
};

TEST_F(DumpTest, LineFormats) {
    {
        CommonFileDumper common(Path("common.data"), "rozoduduru  ");
        EXPECT_EQ("rozoduduru_", common.prefix());
        EXPECT_TRUE(common.dump("x", "5"));
        EXPECT_TRUE(common.dump("multi", "one\ntwo\r\nthree"));
        UnderscoreFileDumper underscore(Path("underscore.data"), "");
        EXPECT_TRUE(underscore.dump("Rpc.Method_", "1"));
        PrometheusFileDumper prometheus(Path("prometheus.data"), "app");
        EXPECT_TRUE(prometheus.dump_comment("y", "gauge"));
        EXPECT_TRUE(prometheus.dump("y", "2"));
    }
    EXPECT_EQ("rozoduduru_x : 5\r\nrozoduduru_multi : one\\ntwo\\r\\nthree\r\n",
              Read(Path("common.data")));
    EXPECT_EQ("rpc_method : 1\r\n", Read(Path("underscore.data")));
    EXPECT_EQ("# HELP app_y\r\n# TYPE app_y gauge\r\napp_y   2\r\n", Read(Path("prometheus.data")));
    EXPECT_EQ(0644, Mode(Path("common.data")));
}

TEST_F(DumpTest, FilesAreCreatedOnlyWhenWrittenAndNeverThroughALink) {
    {
        CommonFileDumper unused(Path("a/b/unused.data"), "");
    }
    EXPECT_FALSE(Exists(Path("a/b/unused.data")));

    ASSERT_EQ(0, symlink(Path("target").c_str(), Path("link.data").c_str()));
    CommonFileDumper through_link(Path("link.data"), "");
    EXPECT_FALSE(through_link.dump("x", "1"));
    EXPECT_FALSE(Exists(Path("target")));
}

TEST_F(DumpTest, GroupSpreadsNamesOverTabs) {
    FileDumperGroup group("latency=*_latency*; qps=*_qps*; error=*_error*; "
                          "system=*process_*,*malloc_*,*kernel_*",
                          Path("monitor/zvar.app.data"), "app");
    EXPECT_EQ((std::vector<std::string>{Path("monitor/zvar.app.latency.data"),
                                        Path("monitor/zvar.app.qps.data"),
                                        Path("monitor/zvar.app.error.data"),
                                        Path("monitor/zvar.app.system.data"),
                                        Path("monitor/zvar.app.data")}),
              group.filenames());
    FileDumperGroup no_extension("a=x*; =; b=y*", Path("plain"), "");
    EXPECT_EQ((std::vector<std::string>{Path("plain.a.data"), Path("plain.data"),
                                        Path("plain.b.data"), Path("plain.data")}),
              no_extension.filenames());

    EXPECT_TRUE(group.dump("fuse_read_latency_qps", "1"));  // the first matching tab wins
    EXPECT_TRUE(group.dump("process_cpu_usage", "2"));
    EXPECT_TRUE(group.dump("other", "3"));
    EXPECT_FALSE(Exists(Path("monitor/zvar.app.qps.data")));
}

class OneLineFamily : public MVariable {
public:
    OneLineFamily() : MVariable(MVariable::key_type{"method"}) {}
    ~OneLineFamily() override { hide(); }
    void describe(std::ostream& os) override { os << "one"; }
    size_t dump(Dumper* dumper, const DumpOptions*) override {
        return dumper->dump_comment(name(), "gauge") && dumper->dump(name(), "7") ? 1 : 0;
    }
};

TEST_F(DumpTest, DumpingThreadWritesEveryFileWithinAnInterval) {
    LatencyRecorder latency("dump_probe");
    Adder<int64_t> errors("dump_probe_error");
    Status<std::string> two_lines("dump_probe_text", "%s", "first\nsecond");
    GFlag secret("dump_test_secret");
    OneLineFamily family;
    ASSERT_EQ(0, family.expose("DumpProbeFamily"));
    errors << 3;

    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption("zvar_dump_interval", "0").empty());
    ASSERT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption("zvar_dump_interval", "1").empty());
    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption("mzvar_dump_format", "xml").empty());
    ASSERT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption("mzvar_dump_format", "prometheus").empty());
    ASSERT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption(
                     "zvar_dump_file", Path("monitor/zvar.<app>.data").c_str())
                     .empty());
    ASSERT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption(
                     "mzvar_dump_file", Path("monitor/mzvar.<app>.data").c_str())
                     .empty());
    ASSERT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption("zvar_dump", "true").empty());
    ASSERT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption("mzvar_dump", "true").empty());

    const char* const files[] = {"zvar.zvar_test.latency.data", "zvar.zvar_test.qps.data",
                                 "zvar.zvar_test.error.data", "zvar.zvar_test.system.data",
                                 "zvar.zvar_test.data", "mzvar.zvar_test.data"};
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const char* file : files) {
                if (!Exists(Path(std::string("monitor/") + file))) {
                    return false;
                }
            }
            return true;
        },
        3000));
    // A file is complete once its writer closed it; give the pass time to finish.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Read(Path("monitor/zvar.zvar_test.data")).find("zvar_test_process_cmdline") ==
                       std::string::npos &&
                   Read(Path("monitor/zvar.zvar_test.data")).find("zvar_test_pid : ") !=
                       std::string::npos;
        },
        3000));
    for (const char* file : files) {
        EXPECT_EQ(0644, Mode(Path(std::string("monitor/") + file))) << file;
    }
    EXPECT_NE(std::string::npos, Read(Path("monitor/zvar.zvar_test.latency.data"))
                                     .find("zvar_test_dump_probe_latency : "));
    EXPECT_NE(std::string::npos, Read(Path("monitor/zvar.zvar_test.error.data"))
                                     .find("zvar_test_dump_probe_error : 3\r\n"));
    EXPECT_NE(std::string::npos, Read(Path("monitor/zvar.zvar_test.system.data"))
                                     .find("zvar_test_process_fd_count : "));
    const std::string rest = Read(Path("monitor/zvar.zvar_test.data"));
    EXPECT_NE(std::string::npos, rest.find("zvar_test_dump_probe_text : \"first\\nsecond\"\r\n"));
    EXPECT_NE(std::string::npos, rest.find("zvar_test_dump_test_secret : \"******\"\r\n"));
    EXPECT_EQ(std::string::npos, rest.find("do-not-dump-me"));
    EXPECT_EQ(std::string::npos, rest.find("dump_probe_latency_cdf"));  // shown on HTML only
    // The family file is written by its own pass, which may still be writing it.
    const std::string family_text =
        "# HELP zvar_test_dump_probe_family\r\n# TYPE zvar_test_dump_probe_family gauge\r\n"
        "zvar_test_dump_probe_family   7\r\n";
    WaitFor([&] { return Read(Path("monitor/mzvar.zvar_test.data")) == family_text; }, 3000);
    EXPECT_EQ(family_text, Read(Path("monitor/mzvar.zvar_test.data")));
}

}  // namespace
}  // namespace zvar
