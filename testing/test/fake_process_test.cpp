#include "testing/cpp/fake_process.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/cpp/zobs_store_fake.h"

namespace tovra {
namespace testing {
namespace {

// A fake script written for one test into a temporary folder, removed afterwards.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& body) {
        char folder[] = "/tmp/fake_process_test.XXXXXX";
        _folder = mkdtemp(folder);
        _path = _folder + "/fake.py";
        std::ofstream(_path) << body;
    }
    ~ScriptFile() {
        unlink(_path.c_str());
        rmdir(_folder.c_str());
    }
    const std::string& path() const { return _path; }

private:
    std::string _folder;
    std::string _path;
};

bool is_alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(FakeProcessTest, StartReadsThePortAndCommandsGetOneLineEach) {
    ScriptFile script(
        "import sys\n"
        "print(4242, flush=True)\n"
        "for line in sys.stdin:\n"
        "    print('echo ' + line.strip(), flush=True)\n");
    std::string error;
    std::unique_ptr<FakeProcess> fake = FakeProcess::Start(script.path(), {}, &error);
    ASSERT_NE(nullptr, fake) << error;
    EXPECT_EQ(4242, fake->port());
    std::string reply;
    ASSERT_TRUE(fake->Command("one", &reply));
    EXPECT_EQ("echo one", reply);
    ASSERT_TRUE(fake->Command("two", &reply));
    EXPECT_EQ("echo two", reply);

    pid_t pid = fake->pid();
    fake.reset();
    EXPECT_FALSE(is_alive(pid));
}

TEST(FakeProcessTest, StartFailsInBoundedTimeWithoutAPortLine) {
    struct Case {
        const char* name;
        const char* body;
    } cases[] = {
        {"silent", "import time\ntime.sleep(60)\n"},
        {"not a port", "print('ready', flush=True)\nimport time\ntime.sleep(60)\n"},
        {"ends at once", "import sys\nsys.exit(3)\n"},
    };
    for (const Case& c : cases) {
        ScriptFile script(c.body);
        FakeProcess::Options options;
        options.start_timeout_ms = 500;
        std::string error;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(nullptr, FakeProcess::Start(script.path(), options, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    }
}

TEST(FakeProcessTest, StopKillsAFakeThatIgnoresTheEndOfItsInputAndSigterm) {
    ScriptFile script(
        "import signal, time\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "print(1234, flush=True)\n"
        "while True:\n"
        "    time.sleep(1)\n");
    std::string error;
    std::unique_ptr<FakeProcess> fake = FakeProcess::Start(script.path(), {}, &error);
    ASSERT_NE(nullptr, fake) << error;
    pid_t pid = fake->pid();
    fake->Stop();
    EXPECT_FALSE(is_alive(pid));
    std::string reply;
    EXPECT_FALSE(fake->Command("anything", &reply));
}

TEST(FakeProcessTest, MissingFakeIsAnError) {
    std::string error;
    EXPECT_EQ(nullptr, FakeProcess::Start("no_such_fake.py", {}, &error));
    EXPECT_NE(std::string::npos, error.find("no_such_fake.py"));
}

TEST(ZobsStoreFakeTest, StartsAndAnswersItsCommands) {
    std::string error;
    std::unique_ptr<ZobsStoreFake> store = ZobsStoreFake::Start({}, &error);
    ASSERT_NE(nullptr, store) << error;
    EXPECT_GT(store->port(), 0);
    ZobsFault fault;
    fault.key = "a \"quoted\" key\n";
    EXPECT_TRUE(store->AddFault(fault));
    EXPECT_TRUE(store->ClearFaults());
    EXPECT_NE(std::string::npos, store->State().find("\"bucket\": {}"));
    EXPECT_NE(std::string::npos, store->Requests().find("\"requests\": []"));
}

}  // namespace
}  // namespace testing
}  // namespace tovra
