#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vexlog/appender/async_file_appender.h"
#include "vexlog/appender/rotation.h"
#include "vexlog/quota_checker.h"
#include "vexlog/test/test_util.h"
#include "vexlog/vexlog.h"

namespace vexspace {
namespace {

using vexlog_test::Lines;
using vexlog_test::ReadFile;
using vexlog_test::StderrCapture;
using vexlog_test::TempDir;

// Opens the library with one file device of Type() in a temporary directory; closes it at the
// end.
class FileDeviceFixture : public testing::Test {
protected:
    void TearDown() override {
        if (vex_logstatus() == 1) vex_closelog(0);
        set_rotation_clock(nullptr);
    }
    virtual const char* Type() const = 0;
    vex_device_t Device(int split, int log_size_mb) {
        vex_device_t dev;
        snprintf(dev.type, sizeof(dev.type), "%s", Type());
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

class FileDeviceTest : public FileDeviceFixture, public testing::WithParamInterface<const char*> {
protected:
    const char* Type() const override { return GetParam(); }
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

// The clock the appenders read in the test below, in seconds since the epoch: a whole minute, so
// that the cut period starts exactly at it.
std::atomic<time_t> g_fake_now{1700000040};
time_t FakeNow() { return g_fake_now.load(); }

// DATECUT with a period of one minute, on a clock the test moves: FILE cuts once 60 seconds have
// passed, AFILE once more than 60 have; the rotated file is named after the period's start.
TEST_P(FileDeviceTest, TimeCutRotatesWhenThePeriodHasPassed) {
    const time_t start = 1700000040;
    g_fake_now = start;
    set_rotation_clock(FakeNow);
    vex_device_t dev = Device(VEX_SPLIT_DATECUT, 2048);
    dev.cuttime = 1;
    dev.cronocut = 1;
    Open(&dev);
    ASSERT_TRUE(WriteAndWait("before the cut"));
    g_fake_now = start + 59;
    ASSERT_TRUE(WriteAndWait("at 59 seconds"));
    EXPECT_TRUE(Rotated().empty());
    g_fake_now = start + 60;
    ASSERT_TRUE(WriteAndWait("at 60 seconds"));
    g_fake_now = start + 61;
    ASSERT_TRUE(WriteAndWait("at 61 seconds"));
    vex_closelog(0);

    const bool is_async = strcmp(GetParam(), "AFILE") == 0;
    const time_t period_start = start + xtimezoneoffset();
    struct tm broken_down;
    gmtime_r(&period_start, &broken_down);
    char suffix[32];
    strftime(suffix, sizeof(suffix), "%Y%m%d%H%M%S", &broken_down);
    ASSERT_EQ(std::vector<std::string>{std::string("app.log.") + suffix}, Rotated());
    const std::string rotated = ReadFile(dir_.File(std::string("app.log.") + suffix));
    const std::string live = ReadFile(Live());
    EXPECT_NE(std::string::npos, rotated.find("before the cut"));
    EXPECT_NE(std::string::npos, rotated.find("at 59 seconds"));
    EXPECT_NE(std::string::npos, (is_async ? rotated : live).find("at 60 seconds"));
    EXPECT_NE(std::string::npos, live.find("at 61 seconds"));
    EXPECT_EQ(std::string::npos, live.find("before the cut"));
}

INSTANTIATE_TEST_SUITE_P(FileAndAsync, FileDeviceTest, testing::Values("FILE", "AFILE"));

// The paths of the asynchronous writer that ordinary logging never reaches: a full queue, a
// partial writev and bytes that cannot be written.
class AsyncFileDeviceTest : public FileDeviceFixture {
protected:
    void TearDown() override {
        FileDeviceFixture::TearDown();
        AsyncFileAppender::set_queue_capacity(0);
    }
    const char* Type() const override { return "AFILE"; }
    AsyncFileAppender* Appender(vex_device_t* dev) {
        return dynamic_cast<AsyncFileAppender*>(AppenderFactory::tryAppender(dev));
    }
    // Records of one length when written by one thread: "record NNNN " and 1000 letters.
    static void WriteRecord(int number) {
        static const std::string text(1000, 'r');
        vex_writelog(VEXLOG_NOTICE, "record %04d %s", number, text.c_str());
    }
    // The numbers of the records in text, in the order they appear.
    static std::vector<int> RecordNumbers(const std::string& text) {
        std::vector<int> numbers;
        static const std::regex record("record (\\d{4}) r{1000}\n");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), record); it != std::sregex_iterator(); ++it) {
            numbers.push_back(std::stoi((*it)[1]));
        }
        return numbers;
    }
};

// Reads fd until its writers are gone or 60 seconds have passed.
std::string ReadUntilEnd(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd waiting = {fd, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0) break;
        if (n > 0) text.append(buffer, n);
    }
    return text;
}

// The log "file" is a pipe nobody reads yet, so the writer stalls in its first writev while the
// queue of two buffers fills: further records are dropped, counted and reported, and every
// record that was not dropped arrives once, in order.
TEST_F(AsyncFileDeviceTest, FullQueueDropsAndCountsRecords) {
    AsyncFileAppender::set_queue_capacity(2);
    ASSERT_EQ(0, mkfifo(Live().c_str(), 0600));
    StderrCapture capture;
    vex_device_t dev = Device(VEX_SPLIT_TRUNCT, 2048);
    Open(&dev);
    AsyncFileAppender* appender = Appender(&dev);
    ASSERT_NE(nullptr, appender);
    const int reader = open(Live().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // About 8 MiB: more than the stalled batch, the two queued buffers and the current one.
    const int kRecords = 8000;
    for (int i = 0; i < kRecords; ++i) WriteRecord(i);
    const uint64_t dropped = appender->dropped_records();
    EXPECT_GT(dropped, 1000u);
    EXPECT_EQ(0u, appender->lost_bytes());

    std::string written;
    std::thread drain([&] { written = ReadUntilEnd(reader); });
    vex_closelog(0);  // writes what is still buffered, then closes the pipe
    drain.join();
    close(reader);
    const std::vector<int> numbers = RecordNumbers(written);
    EXPECT_EQ(kRecords - dropped, numbers.size());
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]);
    const std::string reports = capture.Text();
    EXPECT_NE(std::string::npos, reports.find(std::to_string(dropped) + " records dropped so far, the write queue was full"))
        << reports;
}

// Lowers the file-size limit of the process for its lifetime; writes beyond it fail with EFBIG
// instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_limit_);
        saved_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_limit_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_limit_);
        signal(SIGXFSZ, saved_handler_);
    }
    bool ok() const { return ok_; }

private:
    struct rlimit saved_limit_;
    sighandler_t saved_handler_;
    bool ok_;
};

// A file-size limit in the middle of a record makes the writev that reaches it write only part of
// its batch: the writer resumes after what went out, and only the bytes the limit then refuses
// count as lost.
TEST_F(AsyncFileDeviceTest, PartialWriteIsResumedAndOnlyTheRestIsLost) {
    StderrCapture capture;
    vex_device_t dev = Device(VEX_SPLIT_TRUNCT, 2048);
    Open(&dev);
    AsyncFileAppender* appender = Appender(&dev);
    ASSERT_NE(nullptr, appender);
    WriteRecord(0);
    ASSERT_TRUE(Eventually([&] { return RecordNumbers(ReadFile(Live())).size() == 1; }));
    const size_t start_size = ReadFile(Live()).size();
    const std::vector<std::string> lines = Lines(ReadFile(Live()));
    const size_t record_size = lines.back().size() + 1;

    const int kRecords = 200;
    const size_t limit = start_size + 50 * record_size + record_size / 2;
    {
        ScopedFileSizeLimit file_size_limit(limit);
        ASSERT_TRUE(file_size_limit.ok());
        for (int i = 1; i <= kRecords; ++i) WriteRecord(i);
        const auto accounted = [&] {
            return std::filesystem::file_size(Live()) - start_size + appender->lost_bytes() == kRecords * record_size;
        };
        EXPECT_TRUE(Eventually(accounted)) << appender->lost_bytes();
    }
    const std::string text = ReadFile(Live());
    ASSERT_EQ(limit, text.size());
    EXPECT_EQ(kRecords * record_size - (limit - start_size), appender->lost_bytes());
    EXPECT_EQ(0u, appender->dropped_records());
    // Fifty whole records after the first, then the first half of the next one, nothing twice.
    std::vector<int> expected(51);
    for (int i = 0; i <= 50; ++i) expected[i] = i;
    EXPECT_EQ(expected, RecordNumbers(text));
    const std::string tail = text.substr(text.size() - record_size / 2);
    EXPECT_NE(std::string::npos, tail.find("record 0051 ")) << tail;
    vex_closelog(0);
    const std::string reports = capture.Text();
    EXPECT_NE(std::string::npos, reports.find("bytes lost so far, the file could not be written")) << reports;
}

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
