#include "vexlog/vexlog.h"

#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vexlog/appender/tty_appender.h"
#include "vexlog/layout.h"
#include "vexlog/test/test_util.h"
#include "zulib/zu_log.h"

namespace {

using vexlog_test::ReadFile;
using vexlog_test::StderrCapture;
using vexlog_test::TempDir;

class VexlogTest : public testing::Test {
protected:
    void TearDown() override {
        if (vex_logstatus() == 1) vex_closelog(0);
        if (vex_logstatus() == 2) zu_closelog(0);
    }
    vex_device_t FileDevice(const char* type, const char* file) {
        vex_device_t dev;
        snprintf(dev.type, sizeof(dev.type), "%s", type);
        snprintf(dev.host, sizeof(dev.host), "%s", dir_.path().c_str());
        snprintf(dev.file, sizeof(dev.file), "%s", file);
        dev.log_mask = VEXLOG_SYSTEM_LEVEL_MASK;
        return dev;
    }
    TempDir dir_;
};

TEST_F(VexlogTest, WithoutDevicesRecordsGoToTheTerminal) {
    StderrCapture capture;
    vex_device_t none;
    ASSERT_EQ(0, vex_openlog("proc", &none, 0, nullptr));
    EXPECT_EQ(1, vex_logstatus());
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "hello %s", "tty"));
    ASSERT_EQ(0, vex_closelog(0));
    EXPECT_EQ(0, vex_logstatus());
    std::string text = capture.Text();
    EXPECT_TRUE(std::regex_search(text, std::regex("NOTICE: \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:  proc \\* \\d+ hello tty\n")))
        << text;
    EXPECT_NE(std::string::npos, text.find("open log ------------\n"));
}

TEST_F(VexlogTest, OpenFailures) {
    StderrCapture capture;
    EXPECT_EQ(-1, vex_openlog("proc", nullptr, 1, nullptr));
    vex_device_t unknown = FileDevice("NOSUCH", "x.log");
    EXPECT_EQ(-1, vex_openlog("proc", &unknown, 1, nullptr));
    EXPECT_EQ(0, vex_logstatus());
    vex_device_t good = FileDevice("FILE", "x.log");
    ASSERT_EQ(0, vex_openlog("proc", &good, 1, nullptr));
    EXPECT_EQ(-1, vex_openlog("proc", &good, 1, nullptr));
    EXPECT_EQ(-1, vex_writelog("NO_SUCH_LEVEL", "x"));
    ASSERT_EQ(0, vex_closelog(0));
    std::string text = capture.Text();
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[\\d+\\]\\[\\d+\\]\\[[^\\]]+:\\d+\\]create appender .*:x\\.log err\n")))
        << text;
    EXPECT_NE(std::string::npos, text.find("]Log is open....\n"));
    EXPECT_NE(std::string::npos, text.find("]get logiderr[NO_SUCH_LEVEL]\n"));
}

// A layout that notes its own deletion, so a test can tell who deleted what.
class NotedLayout : public vexspace::Layout {
public:
    static std::set<const vexspace::Layout*>& deleted() {
        static std::set<const vexspace::Layout*> layouts;
        return layouts;
    }
    ~NotedLayout() override { deleted().insert(this); }
};

// After a failed open the devices hold only layouts the caller may still delete: the library
// deletes those it had taken and gives those devices the default layout back.
TEST_F(VexlogTest, FailedOpenLeavesTheCallerOnlyItsOwnLayouts) {
    StderrCapture capture;
    ASSERT_EQ(0, mkdir(dir_.File("unopenable.log").c_str(), 0755));  // a directory, not a file
    vex_device_t devices[3] = {FileDevice("FILE", "x.log"), FileDevice("AFILE", "y.log"),
                               FileDevice("FILE", "unopenable.log")};
    for (int i = 0; i < 3; ++i) {
        snprintf(devices[i].name, sizeof(devices[i].name), "DEV%d", i);
        devices[i].layout = new NotedLayout();
    }
    NotedLayout::deleted().clear();
    ASSERT_EQ(-1, vex_openlog("proc", devices, 3, nullptr));
    EXPECT_EQ(0, vex_logstatus());
    EXPECT_EQ(2u, NotedLayout::deleted().size());
    for (vex_device_t& dev : devices) {
        if (dev.layout == vexspace::vexlog_get_def_layout()) continue;
        ASSERT_EQ(0u, NotedLayout::deleted().count(dev.layout)) << "a deleted layout left in " << dev.name;
        delete dev.layout;
    }
    EXPECT_EQ(3u, NotedLayout::deleted().size());

    // Refused because the library is open: nothing of the caller's is taken.
    vex_device_t good = FileDevice("FILE", "x.log");
    ASSERT_EQ(0, vex_openlog("proc", &good, 1, nullptr));
    vex_device_t second = FileDevice("FILE", "z.log");
    second.layout = new NotedLayout();
    NotedLayout::deleted().clear();  // the allocator may hand out a freed address again
    EXPECT_EQ(-1, vex_openlog("proc", &second, 1, nullptr));
    EXPECT_TRUE(NotedLayout::deleted().empty());
    delete second.layout;
}

TEST_F(VexlogTest, LegacyLoggerTakesWritesWhileClosed) {
    EXPECT_EQ(0, vex_logstatus());
    ASSERT_EQ(0, zu_openlog(dir_.path().c_str(), "legacy", nullptr, 10, nullptr));
    EXPECT_EQ(2, vex_logstatus());
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "through the legacy logger"));
    vex_device_t dev = FileDevice("FILE", "x.log");
    EXPECT_EQ(-1, vex_openlog("proc", &dev, 1, nullptr));
    ASSERT_EQ(0, zu_closelog(0));
    EXPECT_NE(std::string::npos, ReadFile(dir_.File("legacylog")).find("through the legacy logger"));

    // And the other way round: the legacy logger's writes reach vexlog while it is open.
    ASSERT_EQ(0, vex_openlog("proc", &dev, 1, nullptr));
    EXPECT_EQ(0, zu_writelog(ZU_LOG_WARNING, "through vexlog"));
    ASSERT_EQ(0, zu_closelog(0));  // handed to vex_closelog
    EXPECT_EQ(0, vex_logstatus());
    EXPECT_NE(std::string::npos, ReadFile(dir_.File("x.log")).find("WARNING: "));
}

TEST_F(VexlogTest, ThreadHandles) {
    vex_device_t dev = FileDevice("FILE", "x.log");
    ASSERT_EQ(0, vex_openlog("proc", &dev, 1, nullptr));
    std::thread([] {
        EXPECT_EQ(-1, vex_closelog_r());
        EXPECT_EQ(0, vex_openlog_r());
        EXPECT_EQ(-1, vex_openlog_r());
        vexspace::Category* category = vex_getcategory();
        ASSERT_NE(nullptr, category);
        EXPECT_EQ(1, category->appender_num());
        EXPECT_EQ(0, vex_writelog(VEXLOG_TRACE, "from a thread"));
        EXPECT_EQ(0, vex_closelog_r());
    }).join();
    std::thread([] {
        EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "opened by writing"));  // counted as open
        EXPECT_EQ(0, vex_closelog_r());
    }).join();
    ASSERT_EQ(0, vex_closelog(0));
    std::string text = ReadFile(dir_.File("x.log"));
    EXPECT_TRUE(std::regex_search(text, std::regex("open log_r\\.\\d+ ------------\n")));
    EXPECT_NE(std::string::npos, text.find("from a thread"));
    EXPECT_NE(std::string::npos, text.find("opened by writing"));
    EXPECT_TRUE(std::regex_search(text, std::regex("close log_r\\.\\d+ ------------\n")));
}

TEST_F(VexlogTest, LevelsFromTheLogStatusAndByName) {
    vex_device_t dev = FileDevice("FILE", "x.log");
    vex_logstat_t stat;
    stat.sysevents = VEXLOG_NOTICE;
    snprintf(stat.userevents, sizeof(stat.userevents), "%s", "AUDIT");
    ASSERT_EQ(0, vex_openlog("proc", &dev, 1, &stat));
    set_vexdevice_selflog(&dev, "AUDIT");
    EXPECT_EQ(1, vex_log_enabled(VEXLOG_NOTICE));
    EXPECT_EQ(0, vex_log_enabled(VEXLOG_TRACE));
    EXPECT_EQ(0, vex_log_enabled("NO_SUCH_LEVEL"));
    EXPECT_EQ(1, vex_log_enabled("AUDIT"));
    EXPECT_EQ(0, vex_writelog(VEXLOG_TRACE, "not accepted"));
    EXPECT_EQ(0, vex_writelog_ex(VEXLOG_NOTICE, 3, "kind", "versioned"));
    EXPECT_EQ(-1, vex_writelog_ex(VEXLOG_NOTICE, -1, "kind", "bad version"));
    vexspace::Category* stream = vex_writelog_stream(VEXLOG_WARNING);
    ASSERT_NE(nullptr, stream);
    *stream << "streamed " << 7;
    stream->flush();
    ASSERT_EQ(0, vex_closelog(0));
    std::string text = ReadFile(dir_.File("x.log"));
    EXPECT_EQ(std::string::npos, text.find("not accepted"));
    EXPECT_TRUE(std::regex_search(text, std::regex("\n3 kind NOTICE: [^\n]*versioned\n"))) << text;
    EXPECT_NE(std::string::npos, text.find("streamed 7\n"));
}

TEST_F(VexlogTest, ClosingWaitsForForgottenHandlesThenCloses) {
    StderrCapture capture;
    vex_device_t dev = FileDevice("FILE", "x.log");
    ASSERT_EQ(0, vex_openlog("proc", &dev, 1, nullptr));
    std::thread([] { EXPECT_EQ(0, vex_openlog_r()); }).join();  // never closed
    ASSERT_EQ(0, vex_closelog(0));
    std::string text = capture.Text();
    size_t waits = 0;
    for (size_t at = text.find("Closelog: Waiting"); at != std::string::npos; at = text.find("Closelog: Waiting", at + 1)) {
        ++waits;
    }
    EXPECT_EQ(10u, waits);
    EXPECT_NE(std::string::npos, text.find("Did you forget to call vex_closelog_r in some threads?.....\n"));
    EXPECT_EQ(0, vex_logstatus());
}

TEST_F(VexlogTest, ReopeningAfterCloseStartsFresh) {
    vex_device_t first = FileDevice("FILE", "first.log");
    ASSERT_EQ(0, vex_openlog("proc", &first, 1, nullptr));
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "one"));
    ASSERT_EQ(0, vex_closelog(0));
    vex_device_t second = FileDevice("AFILE", "second.log");
    ASSERT_EQ(0, vex_openlog("proc", &second, 1, nullptr));
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "two"));
    ASSERT_EQ(0, vex_closelog(0));
    EXPECT_EQ(std::string::npos, ReadFile(dir_.File("first.log")).find("two"));
    EXPECT_NE(std::string::npos, ReadFile(dir_.File("second.log")).find("two"));
}

TEST_F(VexlogTest, FactoryRepairsAndRegisters) {
    EXPECT_EQ(-1, vex_registappender("SIXTEEN_CHARS_XX", vexspace::TtyAppender::getAppender, nullptr));
    EXPECT_EQ(-1, vex_registappender("FILE", vexspace::TtyAppender::getAppender, nullptr));
    EXPECT_EQ(0, vex_registappender("MYTTY", vexspace::TtyAppender::getAppender, vexspace::TtyAppender::tryAppender));
    EXPECT_TRUE(vexspace::AppenderFactory::isAppender("MYTTY"));

    vex_device_t devices[3] = {FileDevice("FILE", "x.log"), FileDevice("TTY", ""), FileDevice("TTY", "")};
    devices[0].log_size = 0;
    devices[2].layout = new vexspace::Layout();  // the library deletes it when it closes
    ASSERT_EQ(0, vex_openlog("proc", devices, 1, nullptr));
    EXPECT_EQ(2018, devices[0].log_size);
    vexspace::Appender* tty_a = vexspace::AppenderFactory::getAppender(&devices[1]);
    vexspace::Appender* tty_b = vexspace::AppenderFactory::getAppender(&devices[1]);
    EXPECT_EQ(tty_a, tty_b);
    EXPECT_NE(tty_a, vexspace::AppenderFactory::getAppender(&devices[2]));
    EXPECT_EQ(2018, vexspace::AppenderFactory::tryAppender(&devices[0])->device().log_size);
    vex_device_t unknown = FileDevice("NOSUCH", "");
    EXPECT_EQ(nullptr, vexspace::AppenderFactory::getAppender(&unknown));
    ASSERT_EQ(0, vex_closelog(0));
}

TEST_F(VexlogTest, ZulogDeviceSplitsLevelsIntoThreeFiles) {
    vex_device_t dev = FileDevice("ZULOG", "z.log");
    int audit = vexspace::createSelfLog("ZULOG_AUDIT");
    dev.log_mask |= 1ULL << audit;
    vex_logstat_t stat;
    ASSERT_EQ(0, vex_openlog("proc", &dev, 1, &stat));
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "a notice"));
    EXPECT_EQ(0, vex_writelog(VEXLOG_WARNING, "a warning"));
    EXPECT_EQ(0, vex_writelog("ZULOG_AUDIT", "an audit"));
    ASSERT_EQ(0, vex_closelog(0));
    std::string main_file = ReadFile(dir_.File("z.log"));
    std::string wf = ReadFile(dir_.File("z.log.wf"));
    std::string sf = ReadFile(dir_.File("z.log.sf"));
    EXPECT_NE(std::string::npos, main_file.find("a notice"));
    EXPECT_EQ(std::string::npos, main_file.find("a warning"));
    EXPECT_NE(std::string::npos, wf.find("a warning"));
    EXPECT_EQ(std::string::npos, wf.find("a notice"));
    EXPECT_NE(std::string::npos, sf.find("an audit"));
}

TEST_F(VexlogTest, ClosedDeviceIsSkipped) {
    vex_device_t devices[2] = {FileDevice("FILE", "on.log"), FileDevice("FILE", "off.log")};
    devices[1].open = 0;
    ASSERT_EQ(0, vex_openlog("proc", devices, 2, nullptr));
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "record"));
    ASSERT_EQ(0, vex_closelog(0));
    EXPECT_NE(std::string::npos, ReadFile(dir_.File("on.log")).find("record"));
    EXPECT_EQ(std::string::npos, ReadFile(dir_.File("off.log")).find("record"));
}

}  // namespace
