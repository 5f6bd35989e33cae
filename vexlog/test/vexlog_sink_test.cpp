#include "vexlog/vexlog_sink.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vexlog/appender/appender.h"
#include "vexlog/test/test_util.h"
#include "vexlog/vexlog.h"

namespace logging {
namespace {

using vexlog_test::Lines;
using vexlog_test::ReadFile;
using vexlog_test::TempDir;

// The prefix every line of the mount client's log carries: level, date, time with microseconds,
// thread id, then "file:line] ".
const char kLinePrefix[] = "(TRACE|NOTICE|WARNING|FATAL|DEBUG) \\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} +\\d+ ";

class VexlogSinkTest : public testing::Test {
protected:
    void SetUp() override {
        // What the mount client passes.
        options_.async = true;
        options_.log_dir = dir_.File("log");
        options_.process_name = "demo";
        options_.split_type = VEXLOG_SPLIT_SIZECUT;
        options_.cut_size_megabytes = 1024;
        options_.quota_size = 4096;
        options_.quota_day = 7;
        options_.enable_wf_device = true;
        options_.shorter_log_level = false;
        options_.print_vlog_as_warning = false;
    }
    void TearDown() override {
        SetLogSink(nullptr);
        VexlogSink::GetInstance()->Unload();
        FLAGS_log_year = false;
    }
    int SetupSink() { return VexlogSink::GetInstance()->Setup(&options_); }
    void Install() {
        ASSERT_EQ(0, SetupSink());
        SetLogSink(VexlogSink::GetInstance());
    }
    std::string Log() { return options_.log_dir + "/demo.log"; }
    std::string Wf() { return options_.log_dir + "/demo.log.wf"; }
    template <typename Cond>
    bool Eventually(Cond cond) {
        for (int i = 0; i < 5000; ++i) {
            if (cond()) return true;
            usleep(1000);
        }
        return cond();
    }
    bool LogAndWait(const std::string& text) {
        LOG(NOTICE) << text;
        return Eventually([&] { return ReadFile(Log()).find(text) != std::string::npos; });
    }
    std::vector<std::string> Rotated() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(options_.log_dir)) {
            std::string name = entry.path().filename().string();
            if (std::regex_match(name, std::regex("demo\\.log\\.\\d{14}(\\.\\d+)?"))) names.push_back(name);
        }
        return names;
    }

    TempDir dir_;
    VexlogSinkOptions options_;
};

TEST_F(VexlogSinkTest, MountClientSetupMakesTwoAsyncDevices) {
    ASSERT_EQ(0, SetupSink());
    struct stat st;
    ASSERT_EQ(0, stat(options_.log_dir.c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 0777);
    EXPECT_TRUE(std::filesystem::exists(Log()));
    EXPECT_TRUE(std::filesystem::exists(Wf()));
    const char* names[] = {"AFILE_0", "AFILE_1"};
    const char* files[] = {"demo.log", "demo.log.wf"};
    for (int i = 0; i < 2; ++i) {
        vex_device_t probe;
        snprintf(probe.type, sizeof(probe.type), "AFILE");
        snprintf(probe.host, sizeof(probe.host), "%s", options_.log_dir.c_str());
        snprintf(probe.file, sizeof(probe.file), "%s", files[i]);
        vexspace::Appender* appender = vexspace::AppenderFactory::tryAppender(&probe);
        ASSERT_NE(nullptr, appender) << files[i];
        const vex_device_t& dev = appender->device();
        EXPECT_STREQ(names[i], dev.name);
        EXPECT_EQ(1024, dev.log_size);
        ASSERT_EQ(1, dev.reservedconf.num);
        EXPECT_EQ(std::string(names[i]) + "_QUOTA_SIZE", dev.reservedconf.item[0].name);
        EXPECT_STREQ("4096", dev.reservedconf.item[0].value);
    }
}

TEST_F(VexlogSinkTest, EveryDirectoryItMakesIsPrivate) {
    options_.log_dir = dir_.File("a/b/log");
    ASSERT_EQ(0, SetupSink());
    for (const char* made : {"a", "a/b", "a/b/log"}) {
        struct stat st;
        ASSERT_EQ(0, stat(dir_.File(made).c_str(), &st)) << made;
        EXPECT_EQ(0750u, st.st_mode & 0777) << made;
    }
    // A directory that was there keeps its mode.
    struct stat st;
    ASSERT_EQ(0, stat(dir_.path().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

// The warnings file cannot be opened, so vex_openlog fails after it has taken the first device's
// layout; the sink frees the other one (the address sanitizer's leak check shows a leak).
TEST_F(VexlogSinkTest, FailedOpenFreesTheLayouts) {
    vexlog_test::StderrCapture capture;
    ASSERT_TRUE(std::filesystem::create_directories(Wf()));  // a directory where the file goes
    EXPECT_EQ(-1, SetupSink());
    EXPECT_EQ(0, vex_logstatus());
    ASSERT_TRUE(std::filesystem::remove(Wf()));
    EXPECT_EQ(0, SetupSink());
    EXPECT_EQ(1, vex_logstatus());
}

TEST_F(VexlogSinkTest, LevelsReachTheirFiles) {
    Install();
    LOG(ERROR) << "an error";
    LOG(NOTICE) << "a notice";
    VLOG(1) << "a verbose message";
    LOG(INFO) << "an info";
    SetLogSink(nullptr);
    VexlogSink::GetInstance()->Unload();
    std::string log = ReadFile(Log());
    std::string wf = ReadFile(Wf());
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("\n") + kLinePrefix + "[^ ]+:\\d+\\] an error\n"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\nFATAL [^\n]*\\] an error\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex("\nNOTICE [^\n]*\\] a notice\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex("\nTRACE [^\n]*\\] an info\n")));
    EXPECT_NE(std::string::npos, wf.find("] an error\n"));
    EXPECT_EQ(std::string::npos, wf.find("a notice"));
    EXPECT_EQ(std::string::npos, wf.find("an info"));
}

TEST_F(VexlogSinkTest, VerboseLevelAndShortNames) {
    FLAGS_verbose = 1;
    options_.print_vlog_as_warning = true;
    options_.shorter_log_level = true;
    options_.enable_wf_device = false;
    options_.async = false;
    FLAGS_log_year = true;
    Install();
    VLOG(1) << "verbose as warning";
    std::string log = ReadFile(Log());
    FLAGS_verbose = 0;
    EXPECT_TRUE(std::regex_search(log, std::regex("\nW\\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} +\\d+ [^\n]*\\] verbose as warning\n")))
        << log;
}

TEST_F(VexlogSinkTest, LongMessageIsCutToTheBuffer) {
    options_.async = false;
    options_.max_log_length = 256;
    Install();
    // Buffer sizes apply to events made from now on: a new thread gets one.
    std::thread([] {
        LOG(NOTICE) << std::string(1000, 'm');
        vex_closelog_r();
    }).join();
    options_.max_log_length = 2048;
    vexspace::Event::setMaxLogLength(2048);
    for (const std::string& line : Lines(ReadFile(Log()))) {
        if (line.find("mmmm") != std::string::npos) {
            EXPECT_EQ(254u, line.size());  // 255 characters with the newline
            return;
        }
    }
    FAIL() << "no cut line";
}

TEST_F(VexlogSinkTest, BadOptionsFailSetup) {
    struct Case {
        const char* what;
        void (*change)(VexlogSinkOptions*);
    } cases[] = {
        {"level 5", [](VexlogSinkOptions* o) { o->min_log_level = 5; }},
        {"level -2", [](VexlogSinkOptions* o) { o->min_log_level = -2; }},
        {"cut size 0", [](VexlogSinkOptions* o) { o->cut_size_megabytes = 0; }},
        {"quota hour -1",
         [](VexlogSinkOptions* o) {
             o->split_type = VEXLOG_SPLIT_DATECUT;
             o->quota_hour = -1;
         }},
        {"path too long", [](VexlogSinkOptions* o) { o->process_name = std::string(300, 'p'); }},
    };
    for (const Case& c : cases) {
        SetUp();
        c.change(&options_);
        EXPECT_EQ(-1, SetupSink()) << c.what;
        EXPECT_EQ(0, vex_logstatus()) << c.what;
    }
}

TEST_F(VexlogSinkTest, EmptyProcessNameIsTheProgramName) {
    options_.process_name.clear();
    options_.async = false;
    ASSERT_EQ(0, SetupSink());
    EXPECT_EQ("vexlog_test", VexlogSink::GetInstance()->options().process_name);
    EXPECT_TRUE(std::filesystem::exists(options_.log_dir + "/vexlog_test.log"));
}

TEST_F(VexlogSinkTest, BeforeSetupMessagesGoThroughTheLegacyLogger) {
    vexlog_test::StderrCapture capture;
    LOG(WARNING) << "early message";
    std::string text = capture.Text();
    EXPECT_TRUE(std::regex_search(text, std::regex("WARNING: [0-9 :-]+:   \\* 0 [^\n]*\\] early message\n"))) << text;
}

// The mount client's set-up written from 32 threads: every line lands once, in order per thread.
TEST_F(VexlogSinkTest, ThirtyTwoThreadsLoseNoLine) {
    const int kThreads = 32;
    const int kLines = 10000;
    Install();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 100 == 0) {
                    LOG(WARNING) << "thread " << t << " line " << i;
                } else {
                    LOG(INFO) << "thread " << t << " line " << i;
                }
            }
            vex_closelog_r();
        });
    }
    for (std::thread& thread : threads) thread.join();
    SetLogSink(nullptr);
    VexlogSink::GetInstance()->Unload();

    std::regex record(std::string("^") + kLinePrefix + "[^ ]+:\\d+\\] thread (\\d+) line (\\d+)$");
    std::vector<int> next_line(kThreads, 0);
    int records = 0;
    for (const std::string& line : Lines(ReadFile(Log()))) {
        if (line.find("] thread ") == std::string::npos) continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, record)) << line;
        int t = std::stoi(match[2]);
        int i = std::stoi(match[3]);
        ASSERT_EQ(next_line[t], i) << "thread " << t;  // once each, in the order written
        ++next_line[t];
        ++records;
    }
    EXPECT_EQ(kThreads * kLines, records);
    int warnings = 0;
    for (const std::string& line : Lines(ReadFile(Wf()))) {
        ASSERT_TRUE(std::regex_search(line, std::regex("^(WARNING|FATAL) "))) << line;
        if (line.find("] thread ") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(kThreads * kLines / 100, warnings);
}

TEST_F(VexlogSinkTest, QuotaKeepsExactlyTheAllowedRotatedFiles) {
    options_.cut_size_megabytes = 1;
    options_.quota_size = 3;  // three rotated files of 1 MiB
    Install();
    std::string text(1000, 'q');
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 1100; ++i) LOG(INFO) << text;
        ASSERT_TRUE(LogAndWait("round " + std::to_string(round)));
    }
    ASSERT_TRUE(LogAndWait("last"));
    SetLogSink(nullptr);
    VexlogSink::GetInstance()->Unload();
    EXPECT_EQ(3u, Rotated().size());
}

TEST_F(VexlogSinkTest, RemovedOrRenamedLogIsCreatedAgain) {
    Install();
    ASSERT_TRUE(LogAndWait("first"));
    ASSERT_EQ(0, unlink(Log().c_str()));
    ASSERT_TRUE(LogAndWait("after removal"));
    ASSERT_EQ(0, rename(Log().c_str(), (Log() + ".moved").c_str()));
    ASSERT_TRUE(LogAndWait("after rename"));
    EXPECT_EQ(std::string::npos, ReadFile(Log()).find("after removal"));
}

}  // namespace
}  // namespace logging
