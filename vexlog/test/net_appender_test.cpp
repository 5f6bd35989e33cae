// The network appender against the shared fake log server (testing/fakes/log_server.py), which
// speaks the real 36-byte-header protocol on loopback and records every open and record it gets.

#include "vexlog/appender/net_appender.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json/json_reader.h"
#include "base/values.h"
#include "vexlog/name_mg.h"
#include "vexlog/sendsvr/loghead.h"
#include "vexlog/sendsvr/send_svr.h"
#include "vexlog/sendsvr/server_list.h"
#include "vexlog/test/test_util.h"
#include "vexlog/vexlog.h"

extern char** environ;

namespace {

using vexlog_test::ReadFile;
using vexlog_test::TempDir;

// Starts the fake log server, waits (bounded) for the port it prints and kills it at the end.
class FakeLogServer {
public:
    explicit FakeLogServer(const std::string& record_path, std::vector<std::string> extra = {})
        : record_path_(record_path) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {TOVRA_PYTHON3,
                                         std::string(TOVRA_SOURCE_DIR) + "/testing/fakes/log_server.py",
                                         "--record", record_path};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        pollfd wait = {out[0], POLLIN, 0};
        const int64_t deadline = base::monotonic_time_ms() + 10000;
        while (line.find('\n') == std::string::npos && base::monotonic_time_ms() < deadline) {
            if (poll(&wait, 1, 100) <= 0) continue;
            char c[64];
            const ssize_t n = read(out[0], c, sizeof(c));
            if (n <= 0) break;
            line.append(c, n);
        }
        close(out[0]);
        port_ = atoi(line.c_str());
    }
    ~FakeLogServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

    // The entries of one kind ("open" or "record") recorded so far.
    std::vector<std::unique_ptr<base::DictionaryValue>> Entries(const std::string& kind) const {
        std::vector<std::unique_ptr<base::DictionaryValue>> entries;
        for (const std::string& line : vexlog_test::Lines(ReadFile(record_path_))) {
            std::unique_ptr<base::Value> root(base::JSONReader::Read(line));
            base::DictionaryValue* dict = nullptr;
            base::DictionaryValue* entry = nullptr;
            if (root && root->GetAsDictionary(&dict) && dict->GetDictionary(kind, &entry)) {
                entries.emplace_back(entry->DeepCopy());
            }
        }
        return entries;
    }
    // Waits (bounded) until count entries of kind were recorded.
    bool WaitFor(const std::string& kind, size_t count) const {
        const int64_t deadline = base::monotonic_time_ms() + 15000;
        while (Entries(kind).size() < count) {
            if (base::monotonic_time_ms() >= deadline) return false;
            usleep(20000);
        }
        return true;
    }

private:
    std::string record_path_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A sender whose thread sends nothing until released, so that every record queued meanwhile
// goes out in one batch.
class GatedSender : public vexspace::NetAppenderSvr {
public:
    ~GatedSender() override { Release(); stop(); }
    int run() override {
        while (!released_) usleep(1000);
        return NetAppenderSvr::run();
    }
    void Release() { released_ = true; }

private:
    std::atomic<bool> released_{false};
};

vex_device_t NetDevice(const std::string& list, const std::string& file) {
    vex_device_t dev;
    set_vexdevice_default(&dev);
    snprintf(dev.type, sizeof(dev.type), "NET");
    snprintf(dev.host, sizeof(dev.host), "%s", list.c_str());
    snprintf(dev.file, sizeof(dev.file), "%s", file.c_str());
    dev.log_mask = VEXLOG_SYSTEM_LEVEL_MASK;
    return dev;
}

class NetAppenderTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_NE(nullptr, getcwd(saved_cwd_, sizeof(saved_cwd_)));
        // Backup files go below the working directory.
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
    }
    void TearDown() override {
        if (vex_logstatus() == 1) vex_closelog(1000);
        EXPECT_EQ(0, chdir(saved_cwd_));
    }

    TempDir dir_;
    char saved_cwd_[4096];
};

TEST_F(NetAppenderTest, InterleavedAppendersArriveAsOneRecordEach) {
    FakeLogServer server(dir_.File("records"));
    ASSERT_GT(server.port(), 0);
    const std::string list = "127.0.0.1:" + std::to_string(server.port()) + "/logs";
    ASSERT_EQ(0, vexspace::init_log());
    GatedSender* gated = new GatedSender;
    ASSERT_EQ(0, gated->createServer(list.c_str(), true));
    const std::string key = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(0, vexspace::vexlog_get_nameMg()->set(key.c_str(), static_cast<vexspace::SendSvr*>(gated)));

    vex_device_t devices[2] = {NetDevice(list, "a.log"), NetDevice(list, "b.log")};
    ASSERT_EQ(0, vex_openlog("nettest", devices, 2, nullptr));
    ASSERT_TRUE(server.WaitFor("open", 2));
    for (int i = 0; i < 3; ++i) vex_writelog(VEXLOG_NOTICE, "line %d", i);
    gated->Release();
    ASSERT_TRUE(server.WaitFor("record", 2));
    usleep(100000);

    const auto opens = server.Entries("open");
    const auto records = server.Entries("record");
    ASSERT_EQ(2u, records.size());
    std::map<std::string, int> handle_of;
    for (const auto& open : opens) {
        std::string file, auth, path;
        int handle = -1;
        open->GetString("filename", &file);
        open->GetString("auth", &auth);
        open->GetString("path", &path);
        open->GetInteger("handle", &handle);
        handle_of[file] = handle;
        EXPECT_EQ("", auth);
        EXPECT_EQ("logs", path);
    }
    std::set<int> handles;
    for (const auto& record : records) {
        int handle = -1;
        std::string text;
        record->GetInteger("handle", &handle);
        record->GetString("text", &text);
        handles.insert(handle);
        const size_t first = text.find("line 0");
        const size_t last = text.find("line 2");
        EXPECT_NE(std::string::npos, first) << text;
        EXPECT_LT(first, last) << text;
    }
    EXPECT_EQ((std::set<int>{handle_of["a.log"], handle_of["b.log"]}), handles);
}

TEST_F(NetAppenderTest, WithEveryServerDownRecordsLandInTheBackup) {
    int closed_port;
    {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        closed_port = ntohs(address.sin_port);
        close(probe);
    }
    const std::string list = "127.0.0.1:" + std::to_string(closed_port) + "/backup";
    vex_device_t device = NetDevice(list, "down.log");
    vexlog_test::StderrCapture quiet;
    ASSERT_EQ(0, vex_openlog("nettest", &device, 1, nullptr));
    vex_writelog(VEXLOG_WARNING, "kept despite the outage");
    const std::string backup = dir_.File("backup/down.log");
    const int64_t deadline = base::monotonic_time_ms() + 15000;
    while (ReadFile(backup).find("kept despite the outage") == std::string::npos &&
           base::monotonic_time_ms() < deadline) {
        usleep(20000);
    }
    EXPECT_NE(std::string::npos, ReadFile(backup).find("kept despite the outage"));
}

TEST_F(NetAppenderTest, RefusedOpenFailsWithoutShowingTheAuthText) {
    FakeLogServer server(dir_.File("records"), {"--open-error", "5"});
    ASSERT_GT(server.port(), 0);
    vex_device_t device =
        NetDevice("127.0.0.1:" + std::to_string(server.port()) + "/logs", "secret.log");
    snprintf(device.auth, sizeof(device.auth), "%s", "s3cr3t-token");
    vexlog_test::StderrCapture capture;
    EXPECT_EQ(-1, vex_openlog("nettest", &device, 1, nullptr));
    const std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find("open log err[secret.log] errno[5]")) << text;
    EXPECT_EQ(std::string::npos, text.find("s3cr3t-token")) << text;
    ASSERT_TRUE(server.WaitFor("open", 1));
    std::string auth = "unset";
    server.Entries("open")[0]->GetString("auth", &auth);
    EXPECT_EQ("", auth);  // never on the wire of an unencrypted connection
}

TEST(LogHeadTest, MagicAndPeerClose) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    vexspace::loghead_t head = {};
    head.log_id = 7;
    char body[4] = {'a', 'b', 'c', 'd'};
    head.body_len = 4;
    ASSERT_EQ(0, vexspace::loghead_write(fds[0], &head, body, 4, nullptr, 1000,
                                         vexspace::LOGHEAD_CHECK_MAGICNUM));
    vexspace::loghead_t got = {};
    char got_body[8];
    EXPECT_EQ(0, vexspace::loghead_read(fds[1], &got, nullptr, 0, got_body, sizeof(got_body), 1000,
                                        vexspace::LOGHEAD_CHECK_MAGICNUM));
    EXPECT_EQ(0, memcmp(body, got_body, 4));
    vexlog_test::StderrCapture quiet;
    head.magic_num = 1;
    ASSERT_EQ(0, vexspace::loghead_write(fds[0], &head, body, 4, nullptr, 1000, 0));
    EXPECT_EQ(vexspace::LOGHEAD_RET_EMAGICNUM,
              vexspace::loghead_read(fds[1], &got, nullptr, 0, got_body, sizeof(got_body), 1000,
                                     vexspace::LOGHEAD_CHECK_MAGICNUM));
    head.body_len = 2;
    EXPECT_EQ(vexspace::LOGHEAD_RET_EBODYLEN,
              vexspace::loghead_write(fds[0], &head, body, 4, nullptr, 1000, 0));
    EXPECT_EQ(vexspace::LOGHEAD_RET_EPARAM,
              vexspace::loghead_write(-1, &head, body, 0, nullptr, 1000,
                                      vexspace::LOGHEAD_CHECK_PARAM));
    close(fds[0]);
    EXPECT_EQ(vexspace::LOGHEAD_RET_PEARCLOSE,
              vexspace::loghead_read(fds[1], &got, nullptr, 0, got_body, sizeof(got_body), 1000, 0));
    close(fds[1]);
}

TEST(ServerListTest, Parsing) {
    vexspace::server_t servers[4];
    EXPECT_EQ(2, vexspace::xparserSvrConf("a.example:80/app b:81", servers, 4));
    EXPECT_STREQ("a.example", servers[0].host);
    EXPECT_EQ(80, servers[0].port);
    EXPECT_STREQ("app", servers[0].path);
    EXPECT_STREQ("", servers[1].path);
    EXPECT_EQ(-1, servers[1].sock);
    vexlog_test::StderrCapture quiet;
    EXPECT_EQ(0, vexspace::xparserSvrConf("a.example b:81", servers, 4));
    EXPECT_EQ(0, vexspace::xparserSvrConf("a.example:0", servers, 4));
    EXPECT_EQ(0, vexspace::xparserSvrConf("a.example:", servers, 4));
    EXPECT_EQ(1, vexspace::xparserSvrConf("a:1 b:2", servers, 1));
}

}  // namespace
