#include "vexlog/category.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexlog/appender/appender.h"
#include "vexlog/event.h"
#include "vexlog/layout.h"
#include "vexlog/log_stat.h"
#include "vexlog/name_mg.h"
#include "vexlog/vexlog_level.h"

namespace vexspace {
namespace {

// Keeps the rendered lines of the events it accepts.
class RecordingAppender : public Appender {
public:
    explicit RecordingAppender(const char* type = "TEST") {
        vex_device_t dev;
        snprintf(dev.type, sizeof(dev.type), "%s", type);
        dev.log_mask = VEXLOG_SYSTEM_LEVEL_MASK;
        setDeviceInfo(&dev);
    }
    int open(void*) override { return 0; }
    int close(void*) override { return 0; }
    int binprint(void*, int) override { return 0; }
    int print(Event* event) override {
        if (unInMask(event->_log_level)) return 0;
        _layout->format(event);
        lines.emplace_back(event->_render_msgbuf, event->_render_msgbuf_len);
        return 0;
    }
    std::vector<std::string> lines;
};

class CategoryTest : public testing::Test {
protected:
    void SetUp() override {
        registry_ = vexlog_get_nameMg();
        ASSERT_EQ(0, registry_->create());
        if (vexlog_get_def_logstat() == nullptr) vexlog_set_def_logstat(LogStat::createLogStat());
        layout_.setPattern("%L %R");
    }
    void TearDown() override {
        registry_->destroy();
        vexlog_set_def_logstat(nullptr);
    }
    // An appender registered so the registry deletes it.
    RecordingAppender* NewAppender(const char* name, const char* type = "TEST") {
        RecordingAppender* appender = new RecordingAppender(type);
        appender->setLayout(&layout_);
        registry_->set(name, static_cast<Appender*>(appender));
        return appender;
    }

    NameMg* registry_ = nullptr;
    Layout layout_;
};

TEST_F(CategoryTest, HierarchyCopiesTheParentsAppenders) {
    Category* a = Category::getInstance("a");
    ASSERT_NE(nullptr, a);
    RecordingAppender* first = NewAppender("first");
    a->addAppender(first);
    Category* abc = Category::getInstance("a.b.c");
    ASSERT_NE(nullptr, abc);
    EXPECT_EQ(abc, Category::getInstance("a.b.c"));
    Category* ab = Category::getInstance("a.b");
    EXPECT_EQ(1, ab->appender_num());
    EXPECT_EQ(1, abc->appender_num());
    EXPECT_EQ(a->logstat(), abc->logstat());
    EXPECT_EQ(nullptr, Category::getInstance(".hidden"));
    EXPECT_EQ(0, abc->addAppender(first));
    EXPECT_EQ(1, abc->appender_num());
    EXPECT_EQ(-1, abc->addAppender(nullptr));
    EXPECT_EQ(0, abc->removeAppender(first));
    EXPECT_EQ(0, abc->appender_num());
}

TEST_F(CategoryTest, LevelsAndOpenFlagsFilterRecords) {
    Category* category = Category::getInstance("filter");
    RecordingAppender* open = NewAppender("open");
    RecordingAppender* closed = NewAppender("closed");
    closed->set_open(0);
    category->addAppender(open);
    category->addAppender(closed);
    LogStat* logstat = LogStat::createLogStat();
    logstat->setLevel(vexlog_get_lower_syslevel(VEXLOG_NOTICE), nullptr);
    category->setLogStat(logstat);
    EXPECT_EQ(0, category->print(VEXLOG_DEBUG, "hidden"));
    EXPECT_EQ(0, category->print(VEXLOG_NOTICE, "shown %d", 1));
    ASSERT_EQ(1u, open->lines.size());
    EXPECT_EQ("NOTICE shown 1\n", open->lines[0]);
    EXPECT_TRUE(closed->lines.empty());
}

TEST_F(CategoryTest, MaskedTypeGoesToTheBackupOnce) {
    Category* category = Category::getInstance("masked");
    RecordingAppender* net = NewAppender("net", "NET");
    RecordingAppender* backup = NewAppender("backup");
    net->set_backup(backup);
    category->addAppender(net);
    EXPECT_EQ(0, category->addAppenderMask("NET"));
    EXPECT_EQ(0, category->addAppenderMask("TEST"));  // only the first call counts
    category->print(VEXLOG_WARNING, "diverted");
    EXPECT_TRUE(net->lines.empty());
    ASSERT_EQ(1u, backup->lines.size());
    EXPECT_EQ("WARNING diverted\n", backup->lines[0]);
}

TEST_F(CategoryTest, LongMessageIsCutAndStreamingGrowsTheBuffers) {
    Category* category = Category::getInstance("long");
    RecordingAppender* appender = NewAppender("long");
    category->addAppender(appender);
    layout_.setPattern("%R");
    category->print(VEXLOG_NOTICE, "%s", std::string(5000, 'x').c_str());
    ASSERT_EQ(1u, appender->lines.size());
    EXPECT_EQ(std::string(MAXRENDERMSGSIZE - 2, 'x') + "\n", appender->lines[0]);

    category->setLogInfo(VEXLOG_NOTICE) << "n=" << 42 << ' ' << std::string(3000, 'y').c_str() << 1.5;
    category->flush();
    ASSERT_EQ(2u, appender->lines.size());
    EXPECT_EQ("n=42 " + std::string(3000, 'y') + "1.500000\n", appender->lines[1]);

    category->setLogInfo(VEXLOG_DEBUG + 1) << "disabled";
    category->flush();
    EXPECT_EQ(2u, appender->lines.size());
}

TEST(LevelTest, SelfDefinedLevels) {
    EXPECT_STREQ("WARNING", getLogName(VEXLOG_WARNING));
    EXPECT_STREQ("", getLogName(3));
    EXPECT_EQ(VEXLOG_WARNING, createSelfLog("WARNING"));
    int a = createSelfLog("LEVEL_A");
    int b = createSelfLog("LEVEL_B");
    ASSERT_GE(a, 32);
    EXPECT_EQ(a + 1, b);
    EXPECT_EQ(a, createSelfLog("LEVEL_A"));
    EXPECT_EQ(a, getLogId("LEVEL_A"));
    EXPECT_EQ(0, getLogId("NEVER_REGISTERED"));

    LogStat logstat;
    logstat.setLevel(0, "LEVEL_A, LEVEL_B");
    EXPECT_TRUE(logstat.accepts(a));
    EXPECT_TRUE(logstat.accepts(b));
    EXPECT_FALSE(logstat.accepts(VEXLOG_FATAL));
    logstat.setLevel(vexlog_get_lower_syslevel(4), "");
    EXPECT_EQ((1ULL << 1) | (1ULL << 2) | (1ULL << 4) | (~0ULL << 32), logstat.level());

    // The level table is process-wide, so it is filled up in a child process.
    EXPECT_EXIT(
        {
            int last = b;
            for (int i = 0; i < 40 && last != 0; ++i) last = createSelfLog(("FILLER_" + std::to_string(i)).c_str());
            exit(last == 0 ? 0 : 1);  // every id up to 63 is taken
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(0, vexlog_get_lower_syslevel(0));
    EXPECT_EQ(VEXLOG_SYSTEM_LEVEL_MASK, vexlog_get_lower_syslevel(16));
}

Event* NewEvent(const char* message, unsigned int level = VEXLOG_NOTICE) {
    Event* event = new Event(MAXMSGSIZE, MAXRENDERMSGSIZE);
    event->_log_level = level;
    event->_msgbuf_len = snprintf(event->_msgbuf, event->_msgbuf_size, "%s", message);
    event->_print_time.tv_sec = 0;
    snprintf(event->_proc_name, sizeof(event->_proc_name), "proc");
    return event;
}

TEST(LayoutTest, PatternDirectives) {
    struct Case {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"%L|%P|%R", "NOTICE|proc|msg\n"},
        {"a%%b%Qc%R", "abcmsg\n"},
        {"", "\n"},
        {"%R%", "msg\n"},
        {"[%N]", "[k1:v1,k2:v2,]\n"},
    };
    for (const Case& c : cases) {
        Event* event = NewEvent("msg");
        event->push("k1", "v1");
        event->push("k2", "v2");
        Layout layout;
        layout.setPattern(c.pattern);
        ASSERT_EQ(0, layout.format(event));
        EXPECT_EQ(c.expected, std::string(event->_render_msgbuf, event->_render_msgbuf_len)) << c.pattern;
        delete event;
    }
}

TEST(LayoutTest, VersionPrefixAndFullBuffer) {
    Event* event = NewEvent("msg");
    event->setLogVersion(3);
    event->setLogType("kind");
    Layout layout;
    layout.setPattern("%R");
    layout.format(event);
    EXPECT_STREQ("3 kind msg\n", event->_render_msgbuf);

    event->reset();
    event->_msgbuf_len = snprintf(event->_msgbuf, event->_msgbuf_size, "%s", std::string(4000, 'z').c_str());
    event->_msgbuf_len = event->_msgbuf_size - 1;
    layout.format(event);
    EXPECT_EQ(MAXRENDERMSGSIZE - 1, event->_render_msgbuf_len);
    EXPECT_EQ('\n', event->_render_msgbuf[MAXRENDERMSGSIZE - 2]);
    delete event;
}

TEST(EventTest, SizesAndGrowth) {
    Event::setMaxLogLength(5);
    Event* event = new Event(MAXMSGSIZE, MAXRENDERMSGSIZE);
    int resizes = 0;
    while (event->resize() == 0) ++resizes;
    EXPECT_EQ(1024 * 1024, event->_msgbuf_size);
    EXPECT_EQ(9, resizes);  // 2048 doubles nine times to 1 MiB
    for (int i = 0; i < NDCNUM; ++i) EXPECT_EQ(0, event->push("k", "v"));
    EXPECT_EQ(-1, event->push("k", "v"));
    event->reset();
    EXPECT_EQ(0, event->_ndc_num);
    EXPECT_EQ(-1, event->_log_version);
    delete event;
}

class CountingLayout : public Layout {
public:
    explicit CountingLayout(int* deaths) : deaths_(deaths) {}
    ~CountingLayout() override { ++*deaths_; }

private:
    int* deaths_;
};

TEST(NameMgTest, KeysComparedInFullAndObjectsDeletedOnce) {
    NameMg registry;
    EXPECT_EQ(-1, registry.set(NAMEMG_LAYOUT, "x", nullptr));
    ASSERT_EQ(0, registry.create());
    int deaths = 0;
    CountingLayout* first = new CountingLayout(&deaths);
    CountingLayout* second = new CountingLayout(&deaths);
    EXPECT_EQ(0, registry.set("name", static_cast<Layout*>(first)));
    EXPECT_EQ(1, registry.set("name", static_cast<Layout*>(second)));
    EXPECT_EQ(first, registry.get(NAMEMG_LAYOUT, "name"));
    EXPECT_EQ(nullptr, registry.get(NAMEMG_CATEGORY, "name"));
    EXPECT_EQ(0, registry.set("shared", static_cast<Layout*>(first)));
    delete second;
    EXPECT_EQ(1, deaths);
    registry.destroy();
    EXPECT_EQ(2, deaths);
    EXPECT_EQ(nullptr, registry.get(NAMEMG_LAYOUT, "name"));

}

}  // namespace
}  // namespace vexspace
