#include "zulib/zu_log.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zulib/test/stderr_capture.h"
#include "zulib/zu_log_switch.h"

namespace {

using zulib_test::ReadFile;
using zulib_test::StderrCapture;

class ZuLogTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zu_log_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override {
        if (zulib::log_switch() == ZU_LOG_SWITCH_ZULOG) zu_closelog(0);
        std::filesystem::remove_all(dir_);
    }
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    zu_logstat_t quiet_ = {255, 0, 0};
};

TEST_F(ZuLogTest, WithoutLogRecordsGoToStandardError) {
    StderrCapture capture;
    EXPECT_EQ(0, zu_writelog(ZU_LOG_NOTICE, "x"));
    EXPECT_EQ(0, zu_writelog(32, "no prefix"));
    EXPECT_EQ(-3, zu_writelog(300, "above the mask"));
    std::string text = capture.Text();
    EXPECT_TRUE(std::regex_match(text, std::regex("NOTICE: \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:   \\* 0 x\n"
                                                  "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:   \\* 0 no prefix\n")))
        << text;
}

TEST_F(ZuLogTest, ProcessLogSplitsLevelsIntoTwoFiles) {
    ASSERT_EQ(0, zu_openlog(dir_.c_str(), "ab_cd", &quiet_, 10, nullptr));
    EXPECT_EQ(ZU_LOG_SWITCH_ZULOG, zulib::log_switch());
    zu_set_logid("[id]");
    EXPECT_EQ(0, zu_writelog(ZU_LOG_NOTICE, "notice %d", 1));
    EXPECT_EQ(0, zu_writelog(ZU_LOG_WARNING, "warning %d", 2));
    EXPECT_EQ(1, zu_log_enabled(ZU_LOG_DEBUG));
    EXPECT_EQ(0, zu_log_enabled(300));
    EXPECT_EQ(-1, zu_openlog(dir_.c_str(), "again", &quiet_, 10, nullptr));
    ASSERT_EQ(0, zu_closelog(0));
    EXPECT_EQ(ZU_LOG_SWITCH_NONE, zulib::log_switch());
    zu_set_logid("");

    std::string normal = ReadFile(dir_ + "/ablog");
    std::string warnings = ReadFile(dir_ + "/ablog.wf");
    EXPECT_NE(std::string::npos, normal.find("* Open process log by----ab\n"));
    EXPECT_TRUE(std::regex_search(normal, std::regex("\nNOTICE: [0-9 :-]+:  ab\\[id\\] \\* \\d+ notice 1\n")))
        << normal;
    EXPECT_NE(std::string::npos, normal.find("< - > Normally end process\n"));
    EXPECT_EQ(std::string::npos, normal.find("warning 2"));
    EXPECT_NE(std::string::npos, warnings.find("for wf\n"));
    EXPECT_NE(std::string::npos, warnings.find("WARNING: "));
    EXPECT_EQ(std::string::npos, warnings.find("notice 1"));

    struct stat st;
    ASSERT_EQ(0, stat((dir_ + "/ablog").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0137);  // at most rw-r-----
}

TEST_F(ZuLogTest, MaskAndSelfDefinedFiles) {
    zu_logstat_t state = {ZU_LOG_NOTICE, 0, 0};
    zu_log_self_t self = {};
    snprintf(self.name[1], sizeof(self.name[1]), "audit");
    self.flags[1] = 1;
    self.log_number = 2;
    ASSERT_EQ(0, zu_openlog(dir_.c_str(), "p", &state, 0, &self));
    EXPECT_EQ(-3, zu_writelog(ZU_LOG_DEBUG, "too detailed"));
    EXPECT_EQ(0, zu_writelog(ZU_LOG_SELF_BASE + 1, "audit record"));
    EXPECT_EQ(-3, zu_writelog(ZU_LOG_SELF_BASE + 2, "no such file"));
    EXPECT_EQ(1, zu_log_enabled(ZU_LOG_SELF_BASE + 1));
    ASSERT_EQ(0, zu_closelog(1));
    std::string audit = ReadFile(dir_ + "/paudit.sdf.log");
    EXPECT_TRUE(std::regex_match(audit, std::regex("SDF_LOG: LEVEL:1 [0-9 :-]+: p \\* \\d+audit record\n"))) << audit;
    EXPECT_NE(std::string::npos, ReadFile(dir_ + "/plog").find("< ! > Abnormally end process"));
}

TEST_F(ZuLogTest, BadSelfTableOrLongPathFailsToOpen) {
    zu_log_self_t self = {};
    self.log_number = 9;
    EXPECT_EQ(-1, zu_openlog(dir_.c_str(), "p", &quiet_, 0, &self));
    self.log_number = 1;
    self.flags[0] = 1;
    EXPECT_EQ(-1, zu_openlog(dir_.c_str(), "p", &quiet_, 0, &self));
    std::string long_dir = dir_ + "/" + std::string(1100, 'd');
    EXPECT_EQ(-1, zu_openlog(long_dir.c_str(), "p", &quiet_, 0, nullptr));
    EXPECT_EQ(ZU_LOG_SWITCH_NONE, zulib::log_switch());
    EXPECT_TRUE(Files().empty());
}

TEST_F(ZuLogTest, MissingDirectoryIsMadeOneLevelDeep) {
    std::string sub = dir_ + "/sub";
    ASSERT_EQ(0, zu_openlog(sub.c_str(), "p", &quiet_, 0, nullptr));
    ASSERT_EQ(0, zu_closelog(0));
    EXPECT_TRUE(std::filesystem::exists(sub + "/plog"));
    EXPECT_EQ(-1, zu_openlog((dir_ + "/a/b").c_str(), "p", &quiet_, 0, nullptr));
}

TEST_F(ZuLogTest, FullFileIsDiscardedBeforeTheNextRecord) {
    ASSERT_EQ(0, zu_openlog(dir_.c_str(), "p", &quiet_, 1, nullptr));
    std::string path = dir_ + "/plog";
    ASSERT_EQ(0, truncate(path.c_str(), 1024 * 1024 - 100));
    EXPECT_EQ(0, zu_writelog(ZU_LOG_NOTICE, "after the cut"));
    ASSERT_EQ(0, zu_closelog(0));
    std::string text = ReadFile(path);
    EXPECT_EQ(0u, text.find("NOTICE: ")) << text.substr(0, 80);
    EXPECT_EQ((std::vector<std::string>{"plog", "plog.wf"}), Files());
}

TEST_F(ZuLogTest, TimedRotationKeepsNumberedNames) {
    zu_logstat_t state = {255, 0, ZU_LOG_SPEC_TIMED_ROTATION};
    ASSERT_EQ(0, zu_openlog(dir_.c_str(), "p", &state, 1, nullptr));
    std::string path = dir_ + "/plog";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, truncate(path.c_str(), 1024 * 1024));
        EXPECT_EQ(0, zu_writelog(ZU_LOG_NOTICE, "record %d", i));
    }
    ASSERT_EQ(0, zu_closelog(0));
    std::vector<std::string> files = Files();
    ASSERT_EQ(4u, files.size());
    // Both rotations may fall in one second (".1" added) or in two.
    EXPECT_TRUE(std::regex_match(files[1], std::regex("plog\\.\\d{14}"))) << files[1];
    EXPECT_TRUE(std::regex_match(files[2], std::regex("plog\\.\\d{14}(\\.1)?"))) << files[2];
    EXPECT_EQ("plog.wf", files[3]);
}

TEST_F(ZuLogTest, MovedFileIsCreatedAgain) {
    ASSERT_EQ(0, zu_openlog(dir_.c_str(), "p", &quiet_, 10, nullptr));
    std::string path = dir_ + "/plog";
    ASSERT_EQ(0, unlink(path.c_str()));
    EXPECT_EQ(0, zu_writelog(ZU_LOG_NOTICE, "after removal"));
    ASSERT_EQ(0, rename(path.c_str(), (path + ".moved").c_str()));
    EXPECT_EQ(0, zu_writelog(ZU_LOG_NOTICE, "after rename"));
    ASSERT_EQ(0, zu_closelog(0));
    EXPECT_NE(std::string::npos, ReadFile(path + ".moved").find("after removal"));
    EXPECT_NE(std::string::npos, ReadFile(path).find("after rename"));
}

TEST_F(ZuLogTest, ThreadLogsShareOrSplitFiles) {
    ASSERT_EQ(0, zu_openlog(dir_.c_str(), "p", &quiet_, 10, nullptr));
    std::thread([this] {
        EXPECT_EQ(0, zu_openlog_r("worker", &quiet_, nullptr));
        EXPECT_EQ(0, zu_writelog(ZU_LOG_NOTICE, "shared file"));
        EXPECT_EQ(0, zu_closelog_r(0));
        zu_logstat_t own = {255, 0, ZU_LOG_SPEC_THREAD_FILES};
        EXPECT_EQ(0, zu_openlog_r("worker", &own, nullptr));
        EXPECT_EQ(0, zu_writelog(ZU_LOG_NOTICE, "own file"));
        EXPECT_EQ(0, zu_closelog_r(0));
        EXPECT_EQ(-1, zu_closelog_r(0));
    }).join();
    ASSERT_EQ(0, zu_closelog(0));
    std::string shared = ReadFile(dir_ + "/plog");
    EXPECT_NE(std::string::npos, shared.find("* Open thread log by----p:worker"));
    EXPECT_NE(std::string::npos, shared.find("shared file"));
    EXPECT_EQ(std::string::npos, shared.find("own file"));
    bool found = false;
    for (const std::string& name : Files()) {
        if (std::regex_match(name, std::regex("p_worker_\\d+_log"))) {
            found = ReadFile(dir_ + "/" + name).find("own file") != std::string::npos;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(ZuLogTest, StderrOptionCopiesRecordsAndPrintsNotes) {
    StderrCapture capture;
    zu_logstat_t state = {255, 0, ZU_LOG_SPEC_STDERR};
    ASSERT_EQ(0, zu_openlog(dir_.c_str(), "p", &state, 10, nullptr));
    EXPECT_EQ(0, zu_writelog(ZU_LOG_TRACE, "copied"));
    ASSERT_EQ(0, zu_closelog(0));
    std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find("Open log file plog success!\n"));
    EXPECT_NE(std::string::npos, text.find("TRACE: "));
    EXPECT_NE(std::string::npos, text.find("copied"));
    EXPECT_NE(std::string::npos, text.find("Close log successed.\n"));
    EXPECT_NE(std::string::npos, ReadFile(dir_ + "/plog").find("copied"));
}

TEST_F(ZuLogTest, ConcurrentWritersKeepWholeLines) {
    ASSERT_EQ(0, zu_openlog(dir_.c_str(), "p", &quiet_, 10, nullptr));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            EXPECT_EQ(0, zu_openlog_r(nullptr, &quiet_, nullptr));
            for (int i = 0; i < 500; ++i) zu_writelog(ZU_LOG_NOTICE, "thread %d line %d end", t, i);
            EXPECT_EQ(0, zu_closelog_r(0));
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(0, zu_closelog(0));
    std::istringstream lines(ReadFile(dir_ + "/plog"));
    std::string line;
    int records = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("NOTICE: ", 0) != 0) continue;
        EXPECT_TRUE(std::regex_search(line, std::regex("thread \\d line \\d+ end$"))) << line;
        ++records;
    }
    EXPECT_EQ(2000, records);
}

}  // namespace
