// The "remotefile" naming source against a list server of Python's own http.server on loopback:
// the service-name forms and the body grammar through direct fetches, then a naming channel that
// follows the served list, and keeps the last good list while the list is missing or the list
// server is gone.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "testing/cpp/fake_process.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/remote_file_naming_service.h"
#include "zelno-rpc/server.h"

DECLARE_int32(ns_access_interval);

namespace zelno {
namespace rpc {

namespace {

using tovra::testing::FakeProcess;

// Serves the files of a folder (index.html for "/") with http.server's own file handler and
// answers every command line with the JSON list of the request paths it saw.
const char kListServerScript[] = R"PY(
import functools, http.server, json, sys, threading

seen = []

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        seen.append(self.path)
        super().do_GET()

server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
for line in sys.stdin:
    print(json.dumps(seen), flush=True)
server.shutdown()
)PY";

// Collects the log lines made while it lives.
class LogLines : public logging::LogSink {
public:
    LogLines() : _previous(logging::SetLogSink(this)) {}
    ~LogLines() override { logging::SetLogSink(_previous); }
    bool OnLogMessage(int, const char*, int, const base::StringPiece& content) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(content.as_string());
        return true;
    }
    // How many lines hold `text`.
    int Count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(_mutex);
        int count = 0;
        for (const std::string& line : _lines) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

private:
    logging::LogSink* _previous;
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

// A folder of list files and the http.server that serves it; both gone at the end.
class ListServer {
public:
    ListServer() {
        char folder[] = "/tmp/remote_file_ns_test_XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(folder));
        _folder = folder;
        const std::string script = _folder + "/.serve.py";
        FILE* file = fopen(script.c_str(), "w");
        EXPECT_NE(nullptr, file);
        if (file != nullptr) {
            fputs(kListServerScript, file);
            fclose(file);
        }
        FakeProcess::Options options;
        options.interpreter = TOVRA_PYTHON3;
        options.args = {_folder};
        std::string error;
        process = FakeProcess::Start(script, options, &error);
        EXPECT_NE(nullptr, process) << error;
    }
    ~ListServer() {
        process.reset();
        const std::string command = "rm -rf '" + _folder + "'";
        EXPECT_EQ(0, system(command.c_str()));
    }

    // Replaces `name` whole (written aside and renamed over), so no fetch sees half of it.
    void Write(const std::string& name, const std::string& body) {
        const std::string aside = _folder + "/.aside";
        FILE* file = fopen(aside.c_str(), "w");
        ASSERT_NE(nullptr, file);
        fwrite(body.data(), 1, body.size(), file);
        fclose(file);
        ASSERT_EQ(0, rename(aside.c_str(), (_folder + "/" + name).c_str()));
    }
    void Remove(const std::string& name) { unlink((_folder + "/" + name).c_str()); }
    // The JSON list of the request paths seen so far.
    std::string Seen() {
        std::string reply;
        EXPECT_TRUE(process->Command("seen", &reply));
        return reply;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(process->port()); }

    std::unique_ptr<FakeProcess> process;

private:
    std::string _folder;
};

std::string Nodes(const std::vector<ServerNode>& servers) {
    std::string text;
    for (const ServerNode& node : servers) {
        text += (text.empty() ? "" : ",");
        text += base::endpoint2str(node.addr).c_str();
        if (!node.tag.empty()) {
            text += " " + node.tag;
        }
    }
    return text;
}

class RemoteFileNamingServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GlobalInitializeOrDie(); }
};

TEST_F(RemoteFileNamingServiceTest, NameFormsAndBodyGrammar) {
    ListServer list;
    ASSERT_NE(nullptr, list.process);
    list.Write("servers.txt", "1.1.1.1:80 a\r\n2.2.2.2:80");
    list.Write("index.html", "3.3.3.3:80\n");
    list.Write("dup.txt",
               "# the list\n\n4.4.4.4:80 t\n  4.4.4.4:80 t  # again\n4.4.4.4:80\n1.2.3.4:99999\n"
               "5.5.5.5:80 u\n");
    list.Write("empty.txt", "");
    struct Case {
        std::string name;
        std::string servers;
        std::string path;
    } cases[] = {
        {list.host() + "/servers.txt", "1.1.1.1:80 a,2.2.2.2:80", "\"/servers.txt\""},
        {list.host(), "3.3.3.3:80", "\"/\""},
        {"http:///" + list.host() + "/dup.txt?v=1", "4.4.4.4:80 t,4.4.4.4:80,5.5.5.5:80 u",
         "\"/dup.txt?v=1\""},
        {"http://" + list.host() + "/empty.txt", "", "\"/empty.txt\""},
    };
    for (const Case& c : cases) {
        policy::RemoteFileNamingService service;
        std::vector<ServerNode> servers{ServerNode()};
        LogLines log;
        ASSERT_EQ(0, service.GetServers(c.name.c_str(), &servers)) << c.name;
        EXPECT_EQ(c.servers, Nodes(servers)) << c.name;
        EXPECT_NE(std::string::npos, list.Seen().find(c.path)) << c.name;
        if (c.name.find("dup") != std::string::npos) {
            EXPECT_EQ(1, log.Count("Invalid address=`1.2.3.4:99999'"));
        }
    }
    // Fetched again every call, on the channel made by the first.
    policy::RemoteFileNamingService service;
    const std::string name = list.host() + "/servers.txt";
    std::vector<ServerNode> servers;
    ASSERT_EQ(0, service.GetServers(name.c_str(), &servers));
    list.Write("servers.txt", "6.6.6.6:80\n");
    ASSERT_EQ(0, service.GetServers(name.c_str(), &servers));
    EXPECT_EQ("6.6.6.6:80", Nodes(servers));
}

TEST_F(RemoteFileNamingServiceTest, RefusedNamesAndFailedFetchesAreLoggedEveryCall) {
    ListServer list;
    ASSERT_NE(nullptr, list.process);
    LogLines log;
    std::vector<ServerNode> servers;
    {
        policy::RemoteFileNamingService service;
        EXPECT_EQ(-1, service.GetServers("ftp://h/x", &servers));
        EXPECT_EQ(-1, service.GetServers("ftp://h/x", &servers));
        EXPECT_EQ(2, log.Count("Invalid protocol=`ftp' in service_name=ftp://h/x"));
    }
    {
        // No naming agent answers for "zns://some.service": every call fails and says so, again
        // with the same address.
        policy::RemoteFileNamingService service;
        EXPECT_EQ(-1, service.GetServers("zns://some.service/list", &servers));
        EXPECT_EQ(-1, service.GetServers("zns://some.service/list", &servers));
        EXPECT_EQ(2, log.Count("Fail to init channel to zns://some.service") +
                         log.Count("Fail to access zns://some.service/list: "));
        EXPECT_EQ(0, log.Count("zns://some.servicezns"));
    }
    {
        policy::RemoteFileNamingService service;
        const std::string name = list.host() + "/missing.txt";
        EXPECT_EQ(-1, service.GetServers(name.c_str(), &servers));
        EXPECT_TRUE(servers.empty());
        EXPECT_EQ(1, log.Count("Fail to access http://" + list.host() + "/missing.txt: "));
    }
}

// Answers with its own name.
class NamedEchoService : public testing::EchoService {
public:
    explicit NamedEchoService(const std::string& name) : _name(name) {}
    void Echo(google::protobuf::RpcController*, const testing::EchoRequest* request,
              testing::EchoResponse* response, google::protobuf::Closure* done) override {
        response->set_message(request->message());
        response->set_served_by(_name);
        done->Run();
    }

private:
    std::string _name;
};

struct EchoServer {
    explicit EchoServer(const std::string& name) : service(name) {
        EXPECT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        options.has_builtin_services = false;
        EXPECT_EQ(0, server.Start("127.0.0.1:0", &options));
    }
    ~EchoServer() {
        server.Stop(0);
        server.Join();
    }
    std::string address() const {
        return "127.0.0.1:" + std::to_string(server.listen_address().port);
    }
    NamedEchoService service;
    Server server;
};

std::string Call(Channel* channel) {
    Controller cntl;
    testing::EchoRequest request;
    request.set_message("hi");
    testing::EchoResponse response;
    testing::EchoService_Stub(channel).Echo(&cntl, &request, &response, nullptr);
    return cntl.Failed() ? "E" + std::to_string(cntl.ErrorCode()) : response.served_by();
}

// The servers that answer 20 calls in a row.
std::set<std::string> Answering(Channel* channel) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.insert(Call(channel));
    }
    return names;
}

// Polls Answering for at most `seconds` until it gives `expected`.
bool WaitForAnswering(Channel* channel, const std::set<std::string>& expected, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Answering(channel) == expected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(RemoteFileNamingServiceTest, ChannelFollowsTheServedListAndKeepsTheLastGoodOne) {
    const int saved_interval = FLAGS_ns_access_interval;
    FLAGS_ns_access_interval = 1;
    EchoServer a("A"), b("B"), c("C");
    {
        std::unique_ptr<ListServer> list(new ListServer);
        ASSERT_NE(nullptr, list->process);
        list->Write("servers.txt", a.address() + "\n" + b.address() + "\n");
        Channel channel;
        ChannelOptions options;
        options.timeout_ms = 2000;
        const std::string url = "remotefile://" + list->host() + "/servers.txt";
        ASSERT_EQ(0, channel.Init(url.c_str(), "rr", &options));
        EXPECT_EQ((std::set<std::string>{"A", "B"}), Answering(&channel));

        list->Write("servers.txt", "# moved\n" + c.address() + "\n");
        EXPECT_TRUE(WaitForAnswering(&channel, {"C"}, 10));

        LogLines log;
        list->Remove("servers.txt");
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log.Count("Fail to access") < 2 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GE(log.Count("Fail to access http://" + list->host() + "/servers.txt: "), 2);
        EXPECT_EQ((std::set<std::string>{"C"}), Answering(&channel));

        list.reset();
        const int before = log.Count("Fail to access");
        const auto give_up2 = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log.Count("Fail to access") < before + 2 &&
               std::chrono::steady_clock::now() < give_up2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GE(log.Count("Fail to access"), before + 2);
        EXPECT_EQ((std::set<std::string>{"C"}), Answering(&channel));
    }
    FLAGS_ns_access_interval = saved_interval;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
