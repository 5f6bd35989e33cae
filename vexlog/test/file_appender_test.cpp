#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vexlog/appender/rotation.h"
#include "vexlog/quota_checker.h"
#include "vexlog/test/test_util.h"
#include "vexlog/vexlog.h"

namespace vexspace {
namespace {

using vexlog_test::Lines;
using vexlog_test::ReadFile;
using vexlog_test::TempDir;

// Opens the library with one file device in a temporary directory; closes it at the end.
class FileDeviceTest : public testing::TestWithParam<const char*> {
protected:
    void TearDown() override {
        if (vex_logstatus() == 1) vex_closelog(0);
    }
    vex_device_t Device(int split, int log_size_mb) {
        vex_device_t dev;
        snprintf(dev.type, sizeof(dev.type), "%s", GetParam());
        snprintf(dev.host, sizeof(dev.host), "%s", dir_.path().c_str());
        snprintf(dev.file, sizeof(dev.file), "%s", "app.log");
        snprintf(dev.name, sizeof(dev.name), "%s", "DEV");
        dev.log_mask = VEXLOG_SYSTEM_LEVEL_MASK;
        dev.splite_type = static_cast<char>(split);
        dev.log_size = log_size_mb;
        return dev;
    }
    void AddItem(vex_device_t* dev, const char* key, int value) {
        zu_confitem_t& item = dev->reservedext[dev->reserved_num++];
        snprintf(item.name, sizeof(item.name), "%s_%s", dev->name, key);
        snprintf(item.value, sizeof(item.value), "%d", value);
        dev->set_reservedconf();
    }
    void Open(vex_device_t* dev) { ASSERT_EQ(0, vex_openlog("app", dev, 1, nullptr)); }
    // Writes about bytes of records.
    void Fill(size_t bytes) {
        std::string text(1000, 'f');
        for (size_t written = 0; written < bytes; written += 1024) vex_writelog(VEXLOG_NOTICE, "%s", text.c_str());
    }
    std::string Live() { return dir_.File("app.log"); }
    // Writes text and waits until it is in the live file.
    bool WriteAndWait(const std::string& text) {
        vex_writelog(VEXLOG_NOTICE, "%s", text.c_str());
        return Eventually([&] { return ReadFile(Live()).find(text) != std::string::npos; });
    }
    // Fills the live file past 1 MiB and writes once more, which rotates it (an AFILE writer looks
    // at the size before each batch, so the fill must have reached the file first).
    void RotateOnce(const std::string& tag) {
        Fill(1024 * 1024 + 4096);
        ASSERT_TRUE(WriteAndWait("filled " + tag));
        ASSERT_TRUE(WriteAndWait("after " + tag));
    }
    // Waits (bounded) until cond holds; AFILE writes and removals happen on other threads.
    template <typename Cond>
    bool Eventually(Cond cond) {
        for (int i = 0; i < 3000; ++i) {
            if (cond()) return true;
            usleep(1000);
        }
        return cond();
    }
    std::vector<std::string> Rotated() {
        std::vector<std::string> names;
        for (const std::string& name : dir_.Names()) {
            if (name.rfind("app.log.", 0) == 0) names.push_back(name);
        }
        return names;
    }

    TempDir dir_;
};

TEST_P(FileDeviceTest, RemovedOrRenamedFileIsCreatedAgain) {
    vex_device_t dev = Device(VEX_SPLIT_TRUNCT, 2048);
    Open(&dev);
    vex_writelog(VEXLOG_NOTICE, "first");
    ASSERT_TRUE(Eventually([&] { return ReadFile(Live()).find("first") != std::string::npos; }));
    ASSERT_EQ(0, unlink(Live().c_str()));
    vex_writelog(VEXLOG_NOTICE, "after removal");
    ASSERT_TRUE(Eventually([&] { return ReadFile(Live()).find("after removal") != std::string::npos; }));
    ASSERT_EQ(0, rename(Live().c_str(), dir_.File("moved").c_str()));
    vex_writelog(VEXLOG_NOTICE, "after rename");
    ASSERT_TRUE(Eventually([&] { return ReadFile(Live()).find("after rename") != std::string::npos; }));
    struct stat st;
    ASSERT_EQ(0, stat(Live().c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(dir_.path().c_str(), &st));
}

TEST_P(FileDeviceTest, SizeCutKeepsTimeStampedFiles) {
    vex_device_t dev = Device(VEX_SPLIT_SIZECUT, 1);
    Open(&dev);
    RotateOnce("0");
    RotateOnce("1");
    vex_closelog(0);
    std::vector<std::string> rotated = Rotated();
    ASSERT_EQ(2u, rotated.size());
    EXPECT_TRUE(std::regex_match(rotated[0], std::regex("app\\.log\\.\\d{14}"))) << rotated[0];
    // Rotations within one second get ".1", ".2", ...
    EXPECT_TRUE(std::regex_match(rotated[1], std::regex("app\\.log\\.\\d{14}(\\.\\d+)?"))) << rotated[1];
}

TEST_P(FileDeviceTest, TrunctRemovesTheRotatedFile) {
    vex_device_t dev = Device(VEX_SPLIT_TRUNCT, 1);
    Open(&dev);
    RotateOnce("0");
    vex_closelog(0);  // the checker's destructor removes what is still queued
    EXPECT_TRUE(Rotated().empty());
    EXPECT_LT(ReadFile(Live()).size(), 1024u * 1024);
}

TEST_P(FileDeviceTest, UnusableSuffixFormatFallsBackToTheDefault) {
    vex_device_t dev = Device(VEX_SPLIT_SIZECUT, 1);
    snprintf(dev.reserved1, sizeof(dev.reserved1), "%s", "%Y/%m");
    Open(&dev);
    RotateOnce("0");
    vex_closelog(0);
    ASSERT_EQ(1u, Rotated().size());
    EXPECT_TRUE(std::regex_match(Rotated()[0], std::regex("app\\.log\\.\\d{14}"))) << Rotated()[0];
}

TEST_P(FileDeviceTest, FirstScanRemovesOnlyTheOldestOwnRotatedFiles) {
    time_t base_time = time(nullptr) - 100000;
    for (int i = 0; i < 10; ++i) {
        char stamp[32];
        time_t t = base_time + i * 60;
        strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", gmtime(&t));
        std::string path = dir_.File(std::string("app.log.") + stamp);
        std::ofstream(path) << "old";
        struct utimbuf times = {t, t};
        utime(path.c_str(), &times);
    }
    std::ofstream(dir_.File("app.log.wf.20200101000000")) << "companion";
    std::ofstream(dir_.File("app.log.old")) << "not ours";
    std::ofstream(dir_.File("app.log.20200101000000.0")) << "not ours either";
    vex_device_t dev = Device(VEX_SPLIT_SIZECUT, 1024);
    AddItem(&dev, "QUOTA_SIZE", 4096);
    Open(&dev);
    vex_closelog(0);
    std::vector<std::string> rotated = Rotated();
    EXPECT_EQ(7u, rotated.size());  // 4 kept, the companion and the two foreign names
    EXPECT_TRUE(std::filesystem::exists(dir_.File("app.log.wf.20200101000000")));
    EXPECT_TRUE(std::filesystem::exists(dir_.File("app.log.old")));
    char newest[32];
    time_t t = base_time + 9 * 60;
    strftime(newest, sizeof(newest), "%Y%m%d%H%M%S", gmtime(&t));
    EXPECT_TRUE(std::filesystem::exists(dir_.File(std::string("app.log.") + newest)));
}

TEST_P(FileDeviceTest, QuotaKeepsTheNewestRotatedFiles) {
    vex_device_t dev = Device(VEX_SPLIT_SIZECUT, 1);
    AddItem(&dev, "QUOTA_SIZE", 2);
    Open(&dev);
    for (int round = 0; round < 4; ++round) RotateOnce(std::to_string(round));
    vex_closelog(0);
    EXPECT_EQ(2u, Rotated().size());
}

TEST_P(FileDeviceTest, ClosingWritesEverythingBuffered) {
    vex_device_t dev = Device(VEX_SPLIT_TRUNCT, 2048);
    Open(&dev);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "t%d-%d", t, i));
            EXPECT_EQ(0, vex_closelog_r());
        });
    }
    for (std::thread& thread : threads) thread.join();
    vex_closelog(0);
    int records = 0;
    for (const std::string& line : Lines(ReadFile(Live()))) {
        if (line.find(" t") != std::string::npos && line.find("open log") == std::string::npos &&
            line.find("close log") == std::string::npos) {
            ++records;
        }
    }
    EXPECT_EQ(8000, records);
}

INSTANTIATE_TEST_SUITE_P(FileAndAsync, FileDeviceTest, testing::Values("FILE", "AFILE"));

TEST(RotationTest, SuffixesTheLoggerMakes) {
    struct Case {
        const char* suffix;
        bool ours;
    } cases[] = {{"20261216221500", true},    {"20261216221500.3", true}, {"20261216221500.0", false},
                 {"20261216221500.", false},  {"20261216221500x", false}, {"2026121622150", false},
                 {"old", false},               {"20261316221500", false}, {"20261216221500.12", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.ours, compare_backup_file_suffix(c.suffix, "%Y%m%d%H%M%S", 14)) << c.suffix;
    }
    const char* fmt = nullptr;
    int len = 0;
    EXPECT_EQ(0, get_backup_file_suffix_time_fmt("", &fmt, &len));
    EXPECT_STREQ("%Y%m%d%H%M%S", fmt);
    EXPECT_EQ(14, len);
}

TEST(RotationTest, PercentInThePathIsKept) {
    TempDir dir;
    std::string file = dir.File("a%Y.log");
    std::ofstream(file) << "x";
    char dest[1024];
    ASSERT_EQ(0, save_backup(file.c_str(), dest, sizeof(dest), "%Y", 0, 1));
    EXPECT_EQ(0u, std::string(dest).find(file + "."));
    EXPECT_TRUE(std::filesystem::exists(dest));
}

TEST(RotationTest, RoundedCutTimes) {
    vex_device_t dev;
    dev.cuttime = 60;
    dev.cronocut = 1;
    EXPECT_EQ(7200, xroundtime(&dev, 7200 + 3599));
    dev.cronocut = 0;
    EXPECT_EQ(7200 + 3599, xroundtime(&dev, 7200 + 3599));
    dev.cronocut = 1;
    dev.cuttime = 0;
    EXPECT_EQ(123, xroundtime(&dev, 123));
}

}  // namespace
}  // namespace vexspace
