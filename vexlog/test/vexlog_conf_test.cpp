#include "vexlog/vexlog_conf.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vexlog/appender/appender.h"
#include "vexlog/quota_checker.h"
#include "vexlog/test/test_util.h"
#include "vexlog/vexlog.h"

namespace {

using vexlog_test::ReadFile;
using vexlog_test::StderrCapture;
using vexlog_test::TempDir;

class VexlogConfTest : public testing::Test {
protected:
    void TearDown() override {
        if (vex_logstatus() == 1) vex_closelog(0);
    }
    int Load(const std::string& text) {
        std::ofstream(dir_.File("vexlog.conf")) << text;
        return vex_loadlog(dir_.path().c_str(), "vexlog.conf");
    }
    std::string Device(const std::string& extra) {
        return "VEXLOG_DEVICE_NUM : 1\nVEXLOG_DEVICE0 : A\nA_TYPE : FILE\nA_PATH : " + dir_.path() +
               "\nA_NAME : x.log\n" + extra;
    }
    vexspace::Appender* Appender() {
        vex_device_t dev;
        snprintf(dev.type, sizeof(dev.type), "FILE");
        snprintf(dev.host, sizeof(dev.host), "%s", dir_.path().c_str());
        snprintf(dev.file, sizeof(dev.file), "x.log");
        return vexspace::AppenderFactory::tryAppender(&dev);
    }
    TempDir dir_;
};

TEST_F(VexlogConfTest, OneFileDeviceWithDefaults) {
    ASSERT_EQ(0, Load(Device("")));
    vexspace::Appender* appender = Appender();
    ASSERT_NE(nullptr, appender);
    EXPECT_EQ(2048, appender->device().log_size);
    EXPECT_EQ(VEX_SPLIT_TRUNCT, appender->device().splite_type);
    EXPECT_EQ(0x1fffeULL, appender->device().log_mask);
    EXPECT_EQ(0, vex_writelog(VEXLOG_DEBUG, "debug record"));
    ASSERT_EQ(0, vex_closelog(0));
    EXPECT_NE(std::string::npos, ReadFile(dir_.File("x.log")).find("debug record"));
}

TEST_F(VexlogConfTest, DeviceKeysAndItems) {
    ASSERT_EQ(0, Load(Device("A_SPLITE_TYPE : SIZECUT\nA_SIZE : 16\nA_SYSLEVEL : 4\nA_QUOTA_SIZE : 64\n"
                             "A_LAYOUT : %L|%R\nVEXLOG_PROCNAME : conf_proc\n")));
    vexspace::Appender* appender = Appender();
    ASSERT_NE(nullptr, appender);
    EXPECT_EQ(VEX_SPLIT_SIZECUT, appender->device().splite_type);
    EXPECT_EQ(16, appender->device().log_size);
    EXPECT_EQ(0x1eULL, appender->device().log_mask);  // levels 1 to 4
    char quota[16];
    EXPECT_EQ(1, zu_getconfnstr(&appender->device().reservedconf, "A_QUOTA_SIZE", quota, sizeof(quota)));
    EXPECT_STREQ("64", quota);
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "shown"));
    EXPECT_EQ(0, vex_writelog(VEXLOG_TRACE, "hidden"));
    ASSERT_EQ(0, vex_closelog(0));
    std::string text = ReadFile(dir_.File("x.log"));
    EXPECT_NE(std::string::npos, text.find("NOTICE|shown\n"));
    EXPECT_EQ(std::string::npos, text.find("hidden"));
}

TEST_F(VexlogConfTest, SplitTypeForms) {
    struct Case {
        const char* text;
        int split;
    } cases[] = {{"SIZECUT", 1}, {"1", 1}, {"DATECUT", 2}, {"BYSIZE", 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(0, Load(Device(std::string("A_SPLITE_TYPE : ") + c.text + "\n")));
        EXPECT_EQ(c.split, Appender()->device().splite_type) << c.text;
        ASSERT_EQ(0, vex_closelog(0));
    }
}

TEST_F(VexlogConfTest, FailuresAndTheTerminalDefault) {
    StderrCapture capture;
    EXPECT_EQ(-1, Load("VEXLOG_DEVICE_NUM : 1\nVEXLOG_DEVICE0 : A\nA_TYPE : NOSUCH\n"));
    EXPECT_EQ(-1, Load("VEXLOG_DEVICE_NUM : 1\nVEXLOG_DEVICE0 : A\nA_TYPE : FILE\n"));
    EXPECT_EQ(-1, vex_loadlog(dir_.path().c_str(), "absent.conf"));
    EXPECT_EQ(0, Load("VEXLOG_LEVEL : 4\n"));
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "to the terminal"));
    ASSERT_EQ(0, vex_closelog(0));
    std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find("]Unkown device type[NOSUCH] at flag[A_TYPE]\n"));
    EXPECT_NE(std::string::npos, text.find("]can't get flag[A_PATH]\n"));
    EXPECT_NE(std::string::npos, text.find("]read conf err\n"));
    EXPECT_NE(std::string::npos, text.find("to the terminal"));
}

TEST_F(VexlogConfTest, ReloadSwitchesOutputsAndLevels) {
    ASSERT_EQ(0, Load(Device("")));
    ASSERT_EQ(0, vex_reglogstat(dir_.path().c_str(), "reload.conf"));
    std::ofstream(dir_.File("reload.conf")) << Device("A_OPEN : 0\nVEXLOG_LEVEL : 4\n");
    ASSERT_EQ(0, vex_changelogstat());
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "while off"));
    std::ofstream(dir_.File("reload.conf")) << Device("A_OPEN : 1\nVEXLOG_LEVEL : 4\n");
    ASSERT_EQ(0, vex_changelogstat());
    EXPECT_EQ(0, vex_writelog(VEXLOG_TRACE, "trace after reload"));
    EXPECT_EQ(0, vex_writelog(VEXLOG_NOTICE, "notice after reload"));
    std::ofstream(dir_.File("reload.conf")) << "VEXLOG_LEVEL : 16\n";  // no device count: no change
    ASSERT_EQ(0, vex_changelogstat());
    EXPECT_EQ(0, vex_writelog(VEXLOG_TRACE, "still hidden"));
    ASSERT_EQ(0, vex_closelog(0));
    std::string text = ReadFile(dir_.File("x.log"));
    EXPECT_EQ(std::string::npos, text.find("while off"));
    EXPECT_EQ(std::string::npos, text.find("trace after reload"));
    EXPECT_NE(std::string::npos, text.find("notice after reload"));
    EXPECT_EQ(std::string::npos, text.find("still hidden"));
}

}  // namespace
