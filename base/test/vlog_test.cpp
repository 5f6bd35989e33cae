#include "base/vlog.h"

#include <limits.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/logging.h"

void VlogFromOtherModule();

namespace {

class CollectingSink : public logging::LogSink {
public:
    bool OnLogMessage(int severity, const char*, int, const base::StringPiece& content) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _messages.push_back(std::to_string(severity) + ":" + content.as_string());
        return true;
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(_mutex);
        std::vector<std::string> taken;
        taken.swap(_messages);
        return taken;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _messages;
};

// Runs one VLOG site of each level in this module and one in vlog_other_module.cpp.
void RunSites() {
    VLOG(1) << "one";
    VLOG(2) << "two";
    VLOG(3) << "three";
    VlogFromOtherModule();
}

class VlogTest : public testing::Test {
protected:
    void SetUp() override {
        _previous = logging::SetLogSink(&_sink);
        SetFlag("verbose", "0");
        SetFlag("verbose_module", "");
    }
    void TearDown() override {
        SetFlag("verbose", "0");
        SetFlag("verbose_module", "");
        logging::SetLogSink(_previous);
    }

    static void SetFlag(const char* name, const char* value) {
        ASSERT_NE("", gflags::SetCommandLineOption(name, value)) << name;
    }

    std::vector<std::string> Printed() {
        RunSites();
        return _sink.Take();
    }

    CollectingSink _sink;
    logging::LogSink* _previous = nullptr;
};

typedef std::vector<std::string> Lines;

TEST_F(VlogTest, VerboseModuleEnablesExactlyItsSitesWhileRunning) {
    // Every site registered while switched off...
    EXPECT_EQ(Lines(), Printed());
    // ...follows each later change at once.
    SetFlag("verbose_module", "vlog_test=2");
    EXPECT_EQ(Lines({"-1:one", "-2:two"}), Printed());
    SetFlag("verbose_module", "vlog_test=1,vlog_other_module=1");
    EXPECT_EQ(Lines({"-1:one", "-1:other module"}), Printed());
    // The module's level wins over --verbose, both ways.
    SetFlag("verbose", "3");
    EXPECT_EQ(Lines({"-1:one", "-1:other module"}), Printed());
    SetFlag("verbose_module", "vlog_*=0");
    EXPECT_EQ(Lines(), Printed());
    SetFlag("verbose_module", "");
    EXPECT_EQ(Lines({"-1:one", "-2:two", "-3:three", "-1:other module"}), Printed());
    SetFlag("verbose", "1");
    EXPECT_EQ(Lines({"-1:one", "-1:other module"}), Printed());
    // A name without a level switches everything in that module on.
    SetFlag("verbose_module", "VLOG_TEST");
    EXPECT_EQ(Lines({"-1:one", "-2:two", "-3:three", "-1:other module"}), Printed());
}

TEST_F(VlogTest, FullPathPatternsMatch) {
    SetFlag("verbose_module", "*/test/vlog_other_module=1");
    EXPECT_EQ(Lines({"-1:other module"}), Printed());
}

TEST_F(VlogTest, VerboseStatementsIgnoreTheMinimumLevel) {
    SetFlag("verbose", "1");
    logging::SetMinLogLevel(logging::ZLOG_ERROR);
    const Lines printed = Printed();
    logging::SetMinLogLevel(0);
    EXPECT_EQ(Lines({"-1:one", "-1:other module"}), printed);
}

TEST_F(VlogTest, SitesFirstRunOnManyThreadsAtOnce) {
    SetFlag("verbose", "1");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] { VLOG(1) << "racing"; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(8u, _sink.Take().size());
    SetFlag("verbose", "0");
    threads.clear();
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] { VLOG(1) << "racing"; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0u, _sink.Take().size());
}

class SiteCollector : public logging::VLogSitePrinter {
public:
    void print(const Site& site) override { sites.push_back(site); }
    std::vector<Site> sites;
};

TEST_F(VlogTest, ListingShowsRegisteredSites) {
    RunSites();
    SetFlag("verbose_module", "vlog_test=2");
    SiteCollector collector;
    logging::print_vlog_sites(&collector);
    std::set<int> required_here;
    for (const logging::VLogSitePrinter::Site& site : collector.sites) {
        const std::string suffix = "/vlog_test";
        if (site.full_module.size() >= suffix.size() &&
            site.full_module.compare(site.full_module.size() - suffix.size(), suffix.size(),
                                     suffix) == 0) {
            EXPECT_EQ(2, site.current_verbose_level);
            required_here.insert(site.required_verbose_level);
        }
    }
    EXPECT_EQ(std::set<int>({1, 2, 3}), required_here);
}

TEST(VLogSiteTest, ModuleNames) {
    struct Case {
        const char* filename;
        const char* module;
        const char* full_module;
    };
    const Case cases[] = {
        {"src/net/Socket.impl", "socket", "src/net/socket"},
        {"Makefile", "makefile", ""},
        {"src/Makefile", "makefile", "src/makefile"},
        {"a.b/c", "c", "a.b/c"},
        {".hidden", "", ""},
        {"dir/", "", "dir/"},
        {"dir/.cpp", "", "dir/"},
    };
    for (const Case& c : cases) {
        logging::VLogSite site(c.filename, 1, 10);
        EXPECT_EQ(c.module, site.module()) << c.filename;
        EXPECT_EQ(c.full_module, site.full_module()) << c.filename;
    }
}

TEST(VModuleListTest, Levels) {
    struct Case {
        const char* text;
        const char* module;
        const char* full_module;
        int level;
    };
    const int kDefault = -7;
    const Case cases[] = {
        {"socket=2", "socket", "src/net/socket", 2},
        {"socket=2", "sock", "src/net/sock", kDefault},
        {"sock*=1,socket=3", "socket", "", 3},   // an exact name beats any pattern
        {"s*=1,so*=4", "socket", "", 4},         // the later pattern is tried first
        {"so*=4,s*=1", "socket", "", 1},
        {"socket", "socket", "", INT_MAX},       // no level: everything
        {"socket=", "socket", "", INT_MAX},
        {",,socket=2,,", "socket", "", 2},
        {"  socket\t=2", "socket", "", 2},
        {"   =5,socket=1", "", "", kDefault},    // a blank name is dropped
        {"SOCKET=2", "socket", "", 2},           // names are lower-cased
        {"socket=7x", "socket", "", 7},
        {"socket=abc", "socket", "", 0},
        {"socket=1,socket=6", "socket", "", 6},
        {"src/net/socket=5", "socket", "src/net/socket", 5},
        {"src/net/*=5", "socket", "src/net/socket", 5},
        {"", "socket", "src/net/socket", kDefault},
    };
    for (const Case& c : cases) {
        logging::VModuleList list;
        EXPECT_EQ(0, list.init(c.text));
        EXPECT_EQ(c.level, list.find_verbose_level(c.module, c.full_module, kDefault)) << c.text;
    }
    logging::VModuleList empty;
    EXPECT_EQ(0, empty.init(nullptr));
    EXPECT_EQ(kDefault, empty.find_verbose_level("socket", "", kDefault));
}

TEST(WildcmpTest, Matches) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"a*b", "ab", true},      {"a*b", "axxb", true},   {"a*b", "axxbc", false},
        {"a*b", "abab", true},    {"x?z", "xyz", true},    {"x?z", "xz", false},
        {"*", "", true},          {"", "", true},          {"", "a", false},
        {"a", "", false},         {"**", "abc", true},     {"*c", "abcabc", true},
        {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false}, {"A", "a", false},
        {"*?", "", false},        {"abc", "abc", true},    {"ab", "abc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matches, logging::wildcmp(c.pattern, c.text))
            << c.pattern << " vs " << c.text;
    }
}

}  // namespace
