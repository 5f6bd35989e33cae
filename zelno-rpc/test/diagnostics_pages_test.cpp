// The diagnostic pages over loopback, driven by curl and pprof: rpcz with the span database, the
// profiling pages and pprof endpoints, threads, version, vlog, dir and index. Operator calls go
// through the server's internal port on loopback or carry the operator token.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/command_output.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/builtin/dir_service.h"
#include "zelno-rpc/builtin/flame_graph.h"
#include "zelno-rpc/builtin/hotspots_service.h"
#include "zelno-rpc/builtin/profile_display.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/span_db.h"
#include "zelno-rpc/test/page_client.h"

namespace zelno {
namespace rpc {

DECLARE_bool(enable_threads_service);
DECLARE_bool(enable_dir_service);

namespace {

// Echoes; a message "relay:<address>" is first echoed by the server at that address, so the
// request's server span holds a client span.
class EchoImpl : public testing::EchoService {
public:
    void Echo(google::protobuf::RpcController*, const testing::EchoRequest* req,
              testing::EchoResponse* res, google::protobuf::Closure* done) override {
        res->set_message(req->message());
        if (req->message().compare(0, 6, "relay:") == 0) {
            Channel channel;
            ChannelOptions options;
            options.timeout_ms = 5000;
            if (channel.Init(req->message().substr(6).c_str(), &options) == 0) {
                testing::EchoService_Stub stub(&channel);
                testing::EchoRequest inner_req;
                inner_req.set_message("inner");
                testing::EchoResponse inner_res;
                Controller cntl;
                stub.Echo(&cntl, &inner_req, &inner_res, nullptr);
                res->set_message(inner_res.message());
            }
        }
        done->Run();
    }
};

int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Keeps a CPU busy in a function of its own until stopped, so CPU profiles have samples.
std::atomic<bool> g_burning(false);
__attribute__((noinline)) void BurnCpuForProfiles() {
    volatile uint64_t x = 0;
    while (g_burning.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 100000; ++i) {
            x = x * 31 + i;
        }
    }
}

class DiagnosticsPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HasProgram("/usr/bin/curl")) {
            GTEST_SKIP() << "curl is not installed";
        }
        GlobalInitializeOrDie();
        char tmpl[] = "/tmp/diagnostics_pages_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        _dir = tmpl;
        _saved_profiling_dir = FLAGS_rpc_profiling_dir;
        _saved_rpcz_dir = FLAGS_rpcz_database_dir;
        FLAGS_rpc_profiling_dir = _dir + "/profiling";
        FLAGS_rpcz_database_dir = _dir + "/rpcz";
        FLAGS_enable_threads_service = true;
        FLAGS_enable_dir_service = true;
        ASSERT_EQ(0, _server.AddService(&_echo, SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        ASSERT_EQ(0, _server.Start("127.0.0.1:0", &options));
        _base = "http://127.0.0.1:" + std::to_string(_server.listen_address().port);
    }
    // Restarts the server with an internal port, the operator's way in from this host; built-in
    // pages then answer only there, so Fetch goes there too.
    void UseInternalPort() {
        _server.Stop(0);
        _server.Join();
        ServerOptions options;
        options.internal_port = FreeLoopbackPort();
        ASSERT_EQ(0, _server.Start("127.0.0.1:0", &options));
        _base = "http://127.0.0.1:" + std::to_string(options.internal_port);
    }
    void TearDown() override {
        _server.Stop(0);
        _server.Join();
        FLAGS_enable_threads_service = false;
        FLAGS_enable_dir_service = false;
        FLAGS_rpc_profiling_dir = _saved_profiling_dir;
        FLAGS_rpcz_database_dir = _saved_rpcz_dir;
        if (!_dir.empty()) {
            RunCommand("rm -rf '" + _dir + "'");
        }
    }

    Reply Fetch(const std::string& path, const std::string& curl_args = std::string()) {
        return FetchUrl(_base + path, _dir, curl_args);
    }

    EchoImpl _echo;
    Server _server;
    std::string _base;
    std::string _dir;
    std::string _saved_profiling_dir;
    std::string _saved_rpcz_dir;
};

// ---------------------------------------------------------------- rpcz

TEST_F(DiagnosticsPagesTest, RpczListsCallsAndShowsTheirTrace) {
    Reply r = Fetch("/rpcz");
    EXPECT_EQ("rpcz is not enabled yet. You can turn on/off rpcz by accessing /rpcz/enable and "
              "/rpcz/disable respectively.",
              r.body);
    // Switching is an operator's act.
    r = Fetch("/rpcz/enable");
    EXPECT_NE(200, r.status);
    EXPECT_FALSE(FLAGS_enable_rpcz);
    FLAGS_flags_operator_token = "rpcz-operator";
    r = Fetch("/rpcz/enable", "-X POST -H 'X-Operator-Token: rpcz-operator'");
    EXPECT_EQ("rpcz is enabled", r.body);
    EXPECT_TRUE(FLAGS_enable_rpcz);

    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 5000;
    ASSERT_EQ(0, channel.Init(_server.listen_address(), &options));
    testing::EchoService_Stub stub(&channel);
    const std::string relay =
        "relay:127.0.0.1:" + std::to_string(_server.listen_address().port);
    for (int i = 0; i < 100; ++i) {
        testing::EchoRequest req;
        testing::EchoResponse res;
        req.set_message(i == 0 ? relay : "hi");
        Controller cntl;
        cntl.set_log_id(i == 0 ? 7 : 1000 + i);
        stub.Echo(&cntl, &req, &res, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        // Paced below the collector's expected rate, so every span is kept.
        usleep(10000);
    }
    // The collector stores spans in the background: wait (bounded) for all 100 calls.
    std::string listing;
    for (int i = 0; i < 100; ++i) {
        listing = Fetch("/rpcz?max_scan=1000&console=1").body;
        if (std::count(listing.begin(), listing.end(), '\n') >= 200) {
            break;
        }
        usleep(100000);
    }
    const std::regex server_line(" S trace=([0-9a-f]+) span=([0-9a-f]+) log_id=(\\d+) "
                                 "zelno.rpc.testing.EchoService.Echo\\(\\d+\\)=\\d+ \\[OK\\]");
    std::vector<std::string> traces;
    std::string relayed_trace;
    for (std::sregex_iterator it(listing.begin(), listing.end(), server_line), end; it != end;
         ++it) {
        traces.push_back((*it)[1]);
        if ((*it)[3] == "7") {
            relayed_trace = (*it)[1];
        }
    }
    // The relayed call's inner request is a server span of its own.
    EXPECT_EQ(101u, traces.size()) << listing.substr(0, 2000);
    ASSERT_FALSE(traces.empty());

    // The relayed call's trace holds its server span with the client span made inside it.
    ASSERT_FALSE(relayed_trace.empty());
    r = Fetch("/rpcz?console=1&trace=" + relayed_trace);
    EXPECT_NE(std::string::npos, r.body.find(" Received request(")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find(" Requesting zelno.rpc.testing.EchoService.Echo@"))
        << r.body;
    EXPECT_NE(std::string::npos, r.body.find(" Responded(")) << r.body;

    // Filters and malformed values.
    r = Fetch("/rpcz?console=1&max_scan=1000&log_id=0x3E9");
    EXPECT_NE(std::string::npos, r.body.find("log_id=1001 ")) << r.body;
    EXPECT_EQ(std::string::npos, r.body.find("log_id=1002 "));
    r = Fetch("/rpcz?console=1&trace=xyz&max_scan=1");
    EXPECT_EQ(1, std::count(r.body.begin(), r.body.end(), '\n')) << r.body;
    r = Fetch("/rpcz?console=1&time=<b>");
    EXPECT_EQ("Invalid time=`&lt;b&gt;'", r.body);
    r = Fetch("/rpcz?console=1&min_latency=100000000");
    EXPECT_EQ("Fail to find matched spans", r.body);
    r = Fetch("/rpcz/stats");
    EXPECT_NE(std::string::npos, r.body.find("/id.db ]")) << r.body;

    FLAGS_flags_operator_token.clear();
    r = Fetch("/rpcz/disable", "-X POST -H 'X-Operator-Token: rpcz-operator'");
    EXPECT_NE(200, r.status);
    EXPECT_TRUE(FLAGS_enable_rpcz);
    UseInternalPort();
    r = Fetch("/rpcz/disable");
    EXPECT_EQ("rpcz is disabled", r.body);
    // Storage is off, the database still answers.
    r = Fetch("/rpcz?console=1");
    EXPECT_NE(std::string::npos, r.body.find("EchoService.Echo"));
    RemoveSpanDB();
}

// ---------------------------------------------------------------- profiling

TEST_F(DiagnosticsPagesTest, PprofReadsRemoteCpuProfilesAndSymbols) {
    if (!HasProgram("/usr/bin/google-pprof") || !HasProgram("/usr/bin/nm")) {
        GTEST_SKIP() << "google-pprof or nm is not installed";
    }
    // Without the operator's way in, nothing runs.
    Reply r = Fetch("/pprof/profile?seconds=1");
    EXPECT_NE(200, r.status);
    EXPECT_NE(std::string::npos, r.body.find("Profiling needs POST")) << r.body;
    r = Fetch("/hotspots/contention_non_responsive?console=1&seconds=1");
    EXPECT_NE(std::string::npos, r.body.find("Profiling needs POST")) << r.body;
    UseInternalPort();

    char exe[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    g_burning = true;
    std::thread burner(BurnCpuForProfiles);
    int rc = -1;
    const std::string out = RunCommand("HOME='" + _dir + "' timeout 240 /usr/bin/google-pprof "
                                       "--seconds=3 --text '" + std::string(exe) + "' '" + _base +
                                           "/pprof/profile' 2>&1",
                                       &rc);
    g_burning = false;
    burner.join();
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Total: ")) << out;
    EXPECT_NE(std::string::npos, out.find("BurnCpuForProfiles")) << out;

    // Malformed and missing lengths are refused.
    for (const char* query : {"", "?seconds=0", "?seconds=-3"}) {
        r = Fetch(std::string("/pprof/profile") + query);
        EXPECT_NE(std::string::npos, r.body.find("You have to specify ?seconds=N")) << query;
    }
    r = Fetch("/pprof/profile?seconds=x");
    EXPECT_NE(std::string::npos, r.body.find("Invalid seconds=x")) << r.body;
    EXPECT_EQ(std::string::npos, r.body.find("You have to specify"));

    // Symbols as nm names them, relocated to where the program is loaded.
    const uintptr_t addr = reinterpret_cast<uintptr_t>(&BurnCpuForProfiles);
    char body[64];
    snprintf(body, sizeof(body), "0x%lx+0x1", static_cast<unsigned long>(addr));
    r = Fetch("/pprof/symbol", std::string("-X POST --data-binary '") + body + "'");
    char expected[64];
    snprintf(expected, sizeof(expected), "0x%08lx\t", static_cast<unsigned long>(addr));
    EXPECT_NE(std::string::npos,
              r.body.find(std::string(expected) +
                          "zelno::rpc::(anonymous namespace)::BurnCpuForProfiles"))
        << r.body;
    EXPECT_NE(std::string::npos, r.body.find("0x00000001\t0x00000001\n")) << r.body;
    r = Fetch("/pprof/symbol");
    EXPECT_EQ(0u, r.body.find("num_symbols: ")) << r.body;
    r = Fetch("/pprof/cmdline");
    EXPECT_NE(std::string::npos, r.body.find("zelno-rpc_test\n")) << r.body;
}

TEST_F(DiagnosticsPagesTest, HotspotsRunsAreSharedAndRenderedAsText) {
    UseInternalPort();
    const std::string path = "/hotspots/cpu_non_responsive?console=1&seconds=2&display_type=text";
    g_burning = true;
    std::thread burner(BurnCpuForProfiles);
    Reply first;
    std::thread first_client([&] { first = FetchUrl(_base + path, _dir + "/a"); });
    mkdir((_dir + "/a").c_str(), 0700);
    mkdir((_dir + "/b").c_str(), 0700);
    usleep(500000);
    const Reply second = FetchUrl(_base + path, _dir + "/b");
    first_client.join();
    g_burning = false;
    burner.join();
    for (const Reply* r : std::vector<const Reply*>{&first, &second}) {
        EXPECT_EQ(200, r->status) << r->body;
        EXPECT_NE(std::string::npos, r->body.find("[addToProfEnd]")) << r->body;
        EXPECT_NE(std::string::npos, r->body.find("Total: ")) << r->body;
    }
    // One run: both show the same profile file.
    const std::string profile = first.body.substr(0, first.body.find("[addToProfEnd]"));
    EXPECT_EQ(0u, second.body.find(profile)) << second.body.substr(0, 200);
    EXPECT_TRUE(ValidProfilePath(profile)) << profile;

    // A repeated request of the finished run gets its profile, rendered, without a new run.
    Reply again = Fetch(path + "&profiling_id=1");
    EXPECT_NE(std::string::npos, again.body.find("Total: ")) << again.body;
    // Another view of it is rendered from the file, a second showing comes from the cache.
    const Reply flame = Fetch("/hotspots/cpu_non_responsive?console=1&view=" + profile);
    EXPECT_NE(std::string::npos, flame.body.find("FlameGraph")) << flame.body.substr(0, 300);
    struct stat st;
    EXPECT_EQ(0, stat((profile + ".cache/flame").c_str(), &st));

    struct Case {
        std::string query;
        const char* text;
    } refused[] = {
        {"&base=" + profile + "/../x", "Invalid query `base'"},
        {"&base=" + profile + "%20x", "Invalid query `base'"},
        {"&base=/etc/passwd", "Invalid query `base'"},
        {"&base=" + FLAGS_rpc_profiling_dir + "/nothing", "The profile denoted by `base'"},
        {"&view=" + profile + "/../../x", "Invalid query `view'"},
        {"&display_type=svg", "Invalid display_type=svg"},
    };
    for (const Case& c : refused) {
        const Reply r = Fetch("/hotspots/cpu_non_responsive?console=1&view=" + profile +
                                        c.query);
        EXPECT_NE(200, r.status) << c.query;
        EXPECT_NE(std::string::npos, r.body.find(c.text)) << c.query << ": " << r.body;
    }
    // Malformed seconds are refused.
    Reply r = Fetch("/hotspots/cpu_non_responsive?console=1&seconds=x");
    EXPECT_EQ(400, r.status);
    EXPECT_EQ("Invalid seconds\n", r.body);
    // A profile path that does not fit its buffer fails the run; the kind is idle again.
    const std::string saved = FLAGS_rpc_profiling_dir;
    FLAGS_rpc_profiling_dir = _dir + "/" + std::string(100, 'd');
    for (int i = 0; i < 2; ++i) {
        // The second would wait for the first run forever if the failure left it running.
        r = Fetch("/hotspots/contention_non_responsive?console=1&seconds=0");
        EXPECT_EQ(500, r.status);
        EXPECT_EQ(0u, r.body.find("Fail to create prof name: ")) << r.body;
    }
    FLAGS_rpc_profiling_dir = saved;
}

TEST_F(DiagnosticsPagesTest, HotspotsPageListsAndRotatesProfiles) {
    const std::string dir = FLAGS_rpc_profiling_dir + "/" + GetProgramChecksum();
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    for (int i = 1; i <= 5; ++i) {
        const std::string p = dir + "/2026010" + std::to_string(i) + ".000000.cpu";
        ASSERT_TRUE(WriteSmallFile(p.c_str(), base::StringPiece("x")));
        ASSERT_TRUE(WriteSmallFile((p + ".cache/text").c_str(), base::StringPiece("y")));
    }
    const int32_t saved = FLAGS_max_profiles_kept;
    FLAGS_max_profiles_kept = 2;
    const Reply r = Fetch("/hotspots/cpu", "-A 'Mozilla/5.0'");
    FLAGS_max_profiles_kept = saved;
    EXPECT_NE(std::string::npos, r.body.find(">20260105.000000.cpu")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find(">20260104.000000.cpu"));
    EXPECT_EQ(std::string::npos, r.body.find(">20260103.000000.cpu"));
    struct stat st;
    EXPECT_NE(0, stat((dir + "/20260101.000000.cpu").c_str(), &st));
    EXPECT_NE(0, stat((dir + "/20260101.000000.cpu.cache").c_str(), &st));
    EXPECT_EQ(0, stat((dir + "/20260105.000000.cpu.cache").c_str(), &st));
    EXPECT_NE(std::string::npos,
              r.body.find("/hotspots/cpu_non_responsive?console=1&seconds=10&display_type=flame"));
}

TEST(FlameGraphTest, DrawsEveryFrameOnceAndEscapesNames) {
    const std::string svg =
        RenderFlameGraph("main;work;std::vector<int>::push 3\nmain;idle 1\nnot a line\n", "t<1>");
    EXPECT_NE(std::string::npos, svg.find("FlameGraph"));
    EXPECT_NE(std::string::npos, svg.find("function init("));
    EXPECT_NE(std::string::npos, svg.find("<title>main (4 samples, 100.00%)</title>"));
    EXPECT_NE(std::string::npos,
              svg.find("<title>std::vector&lt;int&gt;::push (3 samples, 75.00%)</title>"));
    EXPECT_NE(std::string::npos, svg.find("t&lt;1&gt;"));
    EXPECT_NE(std::string::npos, RenderFlameGraph("", "x").find("No samples"));
}

TEST(ProfileDisplayTest, PathsAndCacheNames) {
    const std::string saved = FLAGS_rpc_profiling_dir;
    FLAGS_rpc_profiling_dir = "/p/prof";
    struct Case {
        const char* path;
        bool valid;
    } cases[] = {
        {"/p/prof/abc/20260101.000000.cpu", true}, {"/p/prof", true},
        {"/p/pro", false},                          {"/p/prof/../etc", false},
        {"/p/prof/a b", false},                     {"/p/prof/a;rm", false},
        {"/x/p/prof/a", false},                     {"/p/prof/\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, ValidProfilePath(c.path)) << c.path;
    }
    FLAGS_rpc_profiling_dir = saved;
    char buf[256];
    ASSERT_TRUE(MakeCacheName(buf, sizeof(buf), "/d/P", nullptr, kDot, true));
    EXPECT_STREQ("/d/P.cache/dot.ccount", buf);
    ASSERT_TRUE(MakeCacheName(buf, sizeof(buf), "/d/P", "/d/N", kText, false));
    EXPECT_STREQ("/d/P.cache/base_N.text", buf);
    EXPECT_FALSE(MakeCacheName(buf, 8, "/d/P", nullptr, kText, false));
    EXPECT_EQ(kDot, StringToDisplayType("DOT"));
    EXPECT_EQ(kUnknown, StringToDisplayType("svg"));
    EXPECT_FALSE(WriteSmallFile("/tmp/never_written", base::StringPiece("")));
}

// ---------------------------------------------------------------- small pages

TEST_F(DiagnosticsPagesTest, ThreadsVersionAndVlog) {
    _server.set_version("");
    EXPECT_EQ("unknown", Fetch("/version").body);
    _server.set_version("diagnostics 1.0");
    EXPECT_EQ("diagnostics 1.0", Fetch("/version").body);

    Reply r = Fetch("/vlog");
    EXPECT_EQ(0u, r.body.find("Module | Current | Required | Status\n"));

    if (!HasProgram("/usr/bin/gdb")) {
        GTEST_SKIP() << "gdb is not installed";
    }
    r = Fetch("/threads");
    EXPECT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.body.find("\n\ntime=")) << r.body;
    if (r.body.find("ptrace") != std::string::npos || r.body.find("Thread ") == std::string::npos) {
        GTEST_SKIP() << "gdb cannot attach here: " << r.body.substr(0, 300);
    }
    // Every thread of the process has its stack.
    int threads = 0;
    DIR* task = opendir("/proc/self/task");
    ASSERT_NE(nullptr, task);
    for (dirent* e = readdir(task); e != nullptr; e = readdir(task)) {
        threads += e->d_name[0] != '.';
    }
    closedir(task);
    size_t shown = 0;
    for (size_t pos = r.body.find("\nThread "); pos != std::string::npos;
         pos = r.body.find("\nThread ", pos + 1)) {
        ++shown;
    }
    EXPECT_GE(shown + 2, static_cast<size_t>(threads)) << r.body.substr(0, 500);
}

TEST_F(DiagnosticsPagesTest, DirServesOnlyItsRoot) {
    const std::string root = _dir + "/root";
    ASSERT_EQ(0, system(("mkdir -p '" + root + "/sub' && echo secret > '" + _dir +
                         "/outside' && ln -s ../outside '" + root + "/link' && head -c 5242880 "
                         "/dev/urandom > '" + root + "/big' && head -c 1048575 /dev/zero > '" +
                         root + "/sub/just_under' && touch '" + root + "/a<b>'")
                            .c_str()));
    Reply r = Fetch("/dir/");
    EXPECT_NE(200, r.status);  // no root configured: nothing is served
    FLAGS_dir_service_root = root;
    r = Fetch("/dir/");
    EXPECT_EQ(".\n..\na<b>\nbig\nlink\nsub\n", r.body);
    r = Fetch("/dir/", "-A 'Mozilla/5.0'");
    EXPECT_NE(std::string::npos, r.body.find("<a href=\"/dir/a%3Cb%3E\">a&lt;b&gt;</a>"))
        << r.body;
    EXPECT_NE(std::string::npos, r.body.find("<a href=\"\">..</a>"));
    EXPECT_NE(std::string::npos, r.body.find("<a href=\"/dir/sub\">sub</a>"));
    for (const char* outside : {"/dir/link", "/dir/..", "/dir/sub/../../outside", "/dir/%2e%2e"}) {
        r = Fetch(outside, "--path-as-is");
        EXPECT_NE(200, r.status) << outside;
        EXPECT_EQ(std::string::npos, r.body.find("secret")) << outside;
    }
    r = Fetch("/dir/sub/just_under");
    EXPECT_EQ(1048575u, r.body.size());
    r = Fetch("/dir/big");
    EXPECT_EQ(1048576u + strlen(" <4194304 more bytes>"), r.body.size());
    EXPECT_EQ(" <4194304 more bytes>", r.body.substr(1048576));

    FLAGS_enable_dir_service_large_file_download = true;
    const std::string copy = _dir + "/big.copy";
    RunCommand("curl -s -m 30 -o '" + copy + "' '" + _base + "/dir/big'");
    FLAGS_enable_dir_service_large_file_download = false;
    int status = -1;
    RunCommand("cmp '" + copy + "' '" + root + "/big'", &status);
    EXPECT_EQ(0, status);
    FLAGS_dir_service_root.clear();
}

TEST_F(DiagnosticsPagesTest, IndexListsEveryPage) {
    const Reply r = Fetch("/index");
    for (const char* page :
         {"/status : ", "/connections : ", "/flags : ", "  /flags/port : ", "/vars : ",
          "/rpcz : Recent RPC calls(disabled)", "  /rpcz/stats : ", "/hotspots/cpu : ",
          "/hotspots/heap : ", "/hotspots/growth : ", "/version : ", "/health : ", "/vlog : ",
          "/sockets : ", "/zthreads : ", "/ids : ", "/protobufs : ", "/list : ",
          "/threads : Check pstack\n", "/dir : Browse directories and files\n", "/channels : ",
          "/config_dump : ", "/mesh_service_discovery : ", "/rpc_metrics/xds_stats : ",
          "/ServiceName/MethodName : Call method by http+json"}) {
        EXPECT_NE(std::string::npos, r.body.find(page)) << page << "\n" << r.body;
    }
    const Reply more = Fetch("/index?as_more");
    EXPECT_EQ(std::string::npos, more.body.find("/status : "));
    EXPECT_NE(std::string::npos, more.body.find("/version : "));
    // A browser gets the status page.
    const Reply browser = Fetch("/index", "-A 'Mozilla/5.0'");
    EXPECT_EQ(std::string::npos, browser.body.find("/version : "));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
