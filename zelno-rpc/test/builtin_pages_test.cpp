// The built-in pages: the shared helpers on their own, then every page through a server on
// loopback, driven by curl (and checked by promtool and Python's Prometheus parser where present).

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/builtin/builtin_service_extension.h"
#include "zelno-rpc/builtin/common.h"
#include "zelno-rpc/builtin/js_assets.h"
#include "zelno-rpc/builtin/tabbed.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/page_client.h"
#include "zvar/latency_recorder.h"
#include "zvar/reducer.h"
#include "zvar/status.h"

DEFINE_int32(builtin_test_reloadable, 1, "A flag the pages may change");
static const bool s_reloadable_validator =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_builtin_test_reloadable,
                                           zelno::rpc::PositiveInteger);
DEFINE_int32(builtin_test_fixed, 1, "A flag without a validator");
DEFINE_string(builtin_test_secret_token, "hunter2", "A secret the pages never show");

namespace zelno {
namespace rpc {

DECLARE_bool(immutable_flags);
DECLARE_string(flags_operator_token);

namespace {

// ---------------------------------------------------------------- helpers without a server

HttpHeader MakeRequest(const char* url, const char* user_agent) {
    HttpHeader h;
    h.uri().SetHttpURL(url);
    if (user_agent != nullptr) {
        h.SetHeader("User-Agent", user_agent);
    }
    return h;
}

TEST(BuiltinHelpersTest, HtmlOrText) {
    const char* const browser = "Mozilla/5.0 (X11; Linux x86_64)";
    struct Case {
        const char* url;
        const char* user_agent;
        bool html;
    } cases[] = {
        {"/vars?console=0", "curl/7.88.1", true},
        {"/vars?console", "curl/7.88.1", true},
        {"/vars?console=abc", nullptr, true},
        {"/vars?console=2", browser, false},
        {"/vars?console=1", browser, false},
        {"/vars", nullptr, false},
        {"/vars", "tool curl/7.88", false},
        {"/vars", browser, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.html, UseHTML(MakeRequest(c.url, c.user_agent)))
            << c.url << " " << (c.user_agent ? c.user_agent : "(none)");
    }
}

TEST(BuiltinHelpersTest, Wildcards) {
    struct Case {
        const char* name;
        std::vector<std::string> patterns;
        bool match;
    } cases[] = {
        {"rpc_server_8000_count", {"*count"}, true},
        {"rpc_", {"rpc$"}, true},
        {"rpc", {"rpc$"}, false},
        {"", {"*"}, true},
        {"", {""}, true},
        {"", {"a*"}, false},
        {"anything", {}, false},
        {"rpc_server_x", {"nope", "rpc*x"}, true},
        {"abcabd", {"*abd"}, true},
        {"Rpc", {"rpc"}, false},
        {"a_b_c", {"a*b*c"}, true},
        {"a_b_", {"a*b*c"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.match, MatchAnyWildcard(c.name, c.patterns)) << "'" << c.name << "'";
    }
}

TEST(BuiltinHelpersTest, AppendFileName) {
    struct Case {
        const char* dir;
        const char* name;
        const char* result;
    } cases[] = {
        {"/", "..", "/"},
        {"/a/b/", "c", "/a/b/c"},
        {"/a/../..", "..", "/"},
        {"", "x", "x"},
        {"/a", "...", "/a/..."},
        {"/a/b", "..", "/a"},
        {"/a", "..", "/"},
        {"x/y/.", "..", "x"},
        {"ab", "..", ""},
        {"../ab", "..", ".."},
        {"a//b", "..", "a"},
        {"/a", ".", "/a"},
        {"/a", "", "/a"},
    };
    for (const Case& c : cases) {
        std::string dir = c.dir;
        AppendFileName(&dir, c.name);
        EXPECT_EQ(c.result, dir) << c.dir << " + " << c.name;
    }
}

TEST(BuiltinHelpersTest, TimesLinksAndTexts) {
    std::ostringstream os;
    PrintRealDateTime(os, 1700000000LL * 1000000);
    EXPECT_EQ(".000000", os.str().substr(os.str().size() - 7));
    os.str("");
    PrintRealDateTime(os, 1700000000LL * 1000000 + 5);
    EXPECT_EQ(".000005", os.str().substr(os.str().size() - 7));
    EXPECT_EQ(' ', os.fill());
    os.str("");
    PrintRealDateTime(os, 1700000000LL * 1000000 + 5, true);
    EXPECT_EQ(std::string::npos, os.str().find('.'));

    os.str("");
    os << Path("/vars", nullptr) << '|' << Path("/vars", nullptr, "variables") << '|'
       << Path("/vars", Path::LOCAL) << '|';
    const base::EndPoint remote(base::int2ip(htonl(0x7f000001)), 8010);
    os << Path("/status", &remote, "s");
    EXPECT_EQ("/vars|variables|<a href=\"/vars\">/vars</a>|"
              "<a href=\"http://127.0.0.1:8010/status\">s</a>",
              os.str());

    EXPECT_STREQ("unknown", ProfilingType2String(static_cast<ProfilingType>(7)));
    EXPECT_STREQ("contention", ProfilingType2String(PROFILING_CONTENTION));

    char small[8];
    EXPECT_EQ(0u, Time2GMT(1700000000, small, sizeof(small)));
    char big[64];
    ASSERT_GT(Time2GMT(1442366730, big, sizeof(big)), 0u);
    EXPECT_STREQ("Wed, 16 Sep 2015 01:25:30 GMT", big);

    EXPECT_EQ("a&lt;b&gt;&amp;c", HtmlReplace("a<b>&c"));
    EXPECT_EQ("plain", HtmlReplace("plain"));
}

TEST(BuiltinHelpersTest, CommandLineNameAndChecksum) {
    char whole[4096];
    const ssize_t n = ReadCommandLine(whole, sizeof(whole), true);
    ASSERT_GT(n, 0);
    ASSERT_EQ('\n', whole[n - 1]);
    // A buffer exactly as long as the command line cannot hold it with arguments, but holds the
    // program path, whose terminating zero lies inside it.
    std::vector<char> exact(n);
    EXPECT_EQ(-1, ReadCommandLine(exact.data(), exact.size(), true));
    const ssize_t path_length = ReadCommandLine(exact.data(), exact.size(), false);
    EXPECT_EQ(std::string(whole, whole + n).find('\n'), static_cast<size_t>(path_length));

    EXPECT_EQ(std::string(whole, path_length), GetProgramName());
    const std::string checksum = GetProgramChecksum();
    EXPECT_EQ(32u, checksum.size());
    EXPECT_EQ(std::string::npos, checksum.find_first_not_of("0123456789abcdef"));
    EXPECT_NE(std::string(32, '0'), checksum);
    unsigned char bytes[16] = {7};
    EXPECT_EQ(-1, FileChecksum("/nonexistent/program", bytes));
    EXPECT_EQ(7, bytes[0]);
}

// ---------------------------------------------------------------- pages over HTTP

class ExtensionPage : public testing::EchoService, public Tabbed {
public:
    void GetTabInfo(TabInfoList* info_list) const override {
        TabInfo* info = info_list->add();
        info->tab_name = "mine";
        info->path = "/mine";
    }
};

google::protobuf::Service* MakeExtensionPage() { return new ExtensionPage; }

class EchoImpl : public testing::EchoService {
public:
    void Echo(google::protobuf::RpcController*, const testing::EchoRequest* req,
              testing::EchoResponse* res, google::protobuf::Closure* done) override {
        res->set_message(req->message());
        done->Run();
    }
};

class BuiltinPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HasProgram("/usr/bin/curl")) {
            GTEST_SKIP() << "curl is not installed";
        }
        GlobalInitializeOrDie();
        char tmpl[] = "/tmp/builtin_pages_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        _dir = tmpl;
        ASSERT_EQ(0, _server.AddService(&_echo, SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        ASSERT_EQ(0, _server.Start("127.0.0.1:0", &options));
        _base = "http://127.0.0.1:" + std::to_string(_server.listen_address().port);
    }
    void TearDown() override {
        _server.Stop(0);
        _server.Join();
        if (!_dir.empty()) {
            RunCommand("rm -rf '" + _dir + "'");
        }
    }

    // GET (or what `curl_args` asks) of `path` with curl's own User-Agent.
    Reply Fetch(const std::string& path, const std::string& curl_args = std::string()) {
        return FetchUrl(_base + path, _dir, curl_args);
    }
    Reply FetchAsBrowser(const std::string& path) {
        return Fetch(path, "-A 'Mozilla/5.0 (X11; Linux x86_64)'");
    }

    void CallEcho(Channel* channel) {
        testing::EchoService_Stub stub(channel);
        testing::EchoRequest req;
        testing::EchoResponse res;
        req.set_message("hi");
        Controller cntl;
        stub.Echo(&cntl, &req, &res, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    }

    EchoImpl _echo;
    Server _server;
    std::string _base;
    std::string _dir;
};

TEST_F(BuiltinPagesTest, HealthIsExactlyOK) {
    const Reply r = Fetch("/health");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("OK", r.body);
    EXPECT_EQ("text/plain", r.Header("content-type"));
}

TEST_F(BuiltinPagesTest, StatusListsUserServicesInTextAndMarksItsTab) {
    Reply r = Fetch("/status?console=1");
    ASSERT_EQ(200, r.status);
    EXPECT_EQ(0u, r.body.find("non_service_error: 0\nconnection_count: ")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("\n\n[zelno.rpc.testing.EchoService]\n"));
    EXPECT_NE(std::string::npos, r.body.find("\nEcho (EchoRequest) returns (EchoResponse)\n"));
    EXPECT_EQ(std::string::npos, r.body.find("max_concurrency="));
    EXPECT_EQ(std::string::npos, r.body.find(" @"));

    r = FetchAsBrowser("/status?expand");
    ASSERT_EQ(200, r.status);
    EXPECT_EQ("text/html", r.Header("content-type"));
    EXPECT_NE(std::string::npos, r.body.find("<li id='/status' class='current'>status</li>"));
    EXPECT_NE(std::string::npos, r.body.find("<li id='/vars'>vars</li>"));
    EXPECT_NE(std::string::npos, r.body.find("$(\".variable\").click();"));
    EXPECT_NE(std::string::npos,
              r.body.find("<a href=\"/protobufs/zelno.rpc.testing.EchoRequest\">"));
}

TEST_F(BuiltinPagesTest, VarsListsFiltersAndServesSeries) {
    zvar::Adder<int> adder;
    ASSERT_EQ(0, adder.expose("builtin_test_adder"));
    adder << 3;
    zvar::Status<std::string> text("builtin_test_text", "v");

    Reply r = Fetch("/vars/builtin_test_*?console=1");
    ASSERT_EQ(200, r.status);
    EXPECT_EQ("builtin_test_adder : 3\r\nbuiltin_test_text : \"v\"\r\n", r.body);

    r = Fetch("/vars/no_such_name_at_all");
    EXPECT_NE(200, r.status);
    EXPECT_NE(std::string::npos, r.body.find("Fail to find any zvar by `no_such_name_at_all'"));

    r = Fetch("/vars/builtin_test_adder?series");
    ASSERT_EQ(200, r.status) << r.body;
    EXPECT_EQ("application/json", r.Header("content-type"));
    rapidjson::Document doc;
    doc.Parse(r.body.c_str());
    ASSERT_FALSE(doc.HasParseError()) << r.body;
    ASSERT_TRUE(doc.IsObject());
    EXPECT_STREQ("trend", doc["label"].GetString());
    ASSERT_TRUE(doc["data"].IsArray());
    ASSERT_GT(doc["data"].Size(), 0u);
    EXPECT_TRUE(doc["data"][0].IsArray());

    r = Fetch("/vars/nope_nope?series");
    EXPECT_NE(std::string::npos, r.body.find("Fail to find any zvar by `nope_nope'")) << r.body;
    r = Fetch("/vars/builtin_test_text?series");
    EXPECT_NE(std::string::npos, r.body.find("`builtin_test_text' does not have value series"));

    r = FetchAsBrowser("/vars/builtin_test_*?dataonly");
    ASSERT_EQ(200, r.status);
    EXPECT_EQ("text/html", r.Header("content-type"));
    EXPECT_EQ(0u, r.body.find("<p class=\"variable\">builtin_test_adder : ")) << r.body;
    EXPECT_EQ(std::string::npos, r.body.find("<html>"));

    r = Fetch("/vars?console=1");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(std::string::npos, r.body.find("Fail to find any zvar by"));
}

TEST_F(BuiltinPagesTest, ScriptsAreServedPlainGzipAndRevalidated) {
    const Reply plain = Fetch("/js/jquery_min");
    ASSERT_EQ(200, plain.status);
    EXPECT_EQ("application/javascript", plain.Header("content-type"));
    EXPECT_EQ(std::string(jquery_min_js()), plain.body);
    EXPECT_EQ("wed, 16 sep 2015 01:25:30 gmt", plain.Header("last-modified"));

    const std::string gz = _dir + "/jquery.gz";
    RunCommand("curl -s -m 10 -H 'Accept-Encoding: gzip' -o '" + gz + "' '" + _base +
               "/js/jquery_min'");
    int status = -1;
    const std::string unzipped = RunCommand("gunzip -c '" + gz + "'", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(plain.body, unzipped);
    EXPECT_EQ("gzip", Fetch("/js/jquery_min", "-H 'Accept-Encoding: gzip'")
                          .Header("content-encoding"));

    Reply r = Fetch("/js/jquery_min", "-H 'If-Modified-Since: Wed, 16 Sep 2015 01:25:30 GMT'");
    EXPECT_EQ(304, r.status);
    EXPECT_EQ("", r.body);
    r = Fetch("/js/jquery_min", "-H 'If-Modified-Since: Wed, 16 Sep 2015  01:25:30 GMT'");
    EXPECT_EQ(200, r.status);

    // Expires is the Date plus 600 seconds for jQuery, 80,000 for flot.
    struct Case {
        const char* path;
        int seconds;
    } cases[] = {{"/js/jquery_min", 600}, {"/js/flot_min", 80000}, {"/js/sorttable", 80000}};
    for (const Case& c : cases) {
        r = Fetch(c.path);
        ASSERT_EQ(200, r.status) << c.path;
        struct tm date = {};
        struct tm expires = {};
        ASSERT_NE(nullptr, strptime(r.Header("date").c_str(), "%a, %d %b %Y %H:%M:%S", &date));
        ASSERT_NE(nullptr,
                  strptime(r.Header("expires").c_str(), "%a, %d %b %Y %H:%M:%S", &expires));
        EXPECT_EQ(c.seconds, static_cast<int>(timegm(&expires) - timegm(&date))) << c.path;
    }

    r = Fetch("/js/sorttable", "-H 'Accept-Encoding: gzip' "
                               "-H 'If-Modified-Since: Wed, 16 Sep 2015 01:25:30 GMT'");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("", r.Header("content-encoding"));
    EXPECT_EQ(std::string(sorttable_js()), r.body);

    r = Fetch("/favicon.ico");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("image/x-icon", r.Header("content-type"));
    EXPECT_EQ(favicon_size(), r.body.size());
    EXPECT_EQ(0u, r.body.find("GIF89a"));
    EXPECT_EQ("", r.Header("expires"));
}

TEST_F(BuiltinPagesTest, IdPathsAreCheckedBeforeUse) {
    struct Case {
        const char* path;
        bool ok;
        const char* text;
    } cases[] = {
        {"/sockets/12x", false, "path=12x is not a SocketId"},
        {"/zthreads/12x", false, "path=12x is not a zthread id"},
        {"/ids/12x", false, "path=12x is not a zthread_id"},
        {"/ids/x12", false, "path=x12 is not a zthread_id"},
        {"/zthreads", true, "Use /zthreads/<zthread_id>"},
        {"/zthreads/12/more", true, ""},
        {"/ids", true, "# Use /ids/<call_id>\n"},
        {"/ids/0", true, "Invalid id="},
        {"/ids/12/extra", true, ""},
        {"/sockets", true, "# Use /sockets/<SocketId>\nlocal_pool_num: "},
        {"/sockets/12/", true, ""},
    };
    for (const Case& c : cases) {
        const Reply r = Fetch(c.path);
        EXPECT_EQ(c.ok, r.status == 200) << c.path << " " << r.status;
        EXPECT_NE(std::string::npos, r.body.find(c.text)) << c.path << ": " << r.body;
        if (!c.ok) {
            EXPECT_EQ("text/plain", r.Header("content-type")) << c.path;
        }
    }
}

TEST_F(BuiltinPagesTest, ConnectionsListServerAndChannelSockets) {
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 5000;
    ASSERT_EQ(0, channel.Init(_server.listen_address(), &options));
    CallEcho(&channel);

    Reply r = Fetch("/connections?console=1");
    ASSERT_EQ(200, r.status);
    const size_t server_part = r.body.find("server_connection_count: ");
    const size_t channel_part = r.body.find("channel_connection_count: ");
    ASSERT_NE(std::string::npos, server_part) << r.body;
    ASSERT_NE(std::string::npos, channel_part) << r.body;
    // The server's table holds curl's connection and the channel's; the channel's table has
    // the local port column.
    const std::string server_table = r.body.substr(server_part, channel_part - server_part);
    EXPECT_NE(std::string::npos, server_table.find("CreatedTime               |RemoteSide"));
    EXPECT_NE(std::string::npos, server_table.find("|zelno_std"));
    const std::string channel_table = r.body.substr(channel_part);
    EXPECT_NE(std::string::npos, channel_table.find("|Local|SSL|"));
    EXPECT_NE(std::string::npos, channel_table.find(":" + std::to_string(
                                                              _server.listen_address().port)));
    EXPECT_NE(std::string::npos, channel_table.find("zelno_std*"));

    r = FetchAsBrowser("/connections");
    EXPECT_NE(std::string::npos, r.body.find("<table class=\"gridtable sortable\""));
    EXPECT_NE(std::string::npos, r.body.find("<a href=\"/sockets/"));
    EXPECT_NE(std::string::npos, r.body.find("class='current'>connections</li>"));
}

TEST_F(BuiltinPagesTest, FlagsListInOrderAndMaskSecrets) {
    Reply r = Fetch("/flags/builtin_test_reloadable");
    ASSERT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.body.find("builtin_test_reloadable (R) | 1 | "));
    EXPECT_EQ(2, std::count(r.body.begin(), r.body.end(), '\n') - 1) << r.body;

    r = Fetch("/flags/builtin_test_reloadable,builtin_test_fixed,builtin_test_fixed");
    const size_t fixed = r.body.find("builtin_test_fixed |");
    const size_t reloadable = r.body.find("builtin_test_reloadable (R)");
    ASSERT_NE(std::string::npos, fixed);
    EXPECT_LT(fixed, reloadable);
    EXPECT_EQ(fixed, r.body.rfind("builtin_test_fixed |"));

    r = Fetch("/flags/builtin_test_*");
    EXPECT_NE(std::string::npos, r.body.find("builtin_test_secret_token | ******"));
    EXPECT_EQ(std::string::npos, r.body.find("hunter2"));
    r = FetchAsBrowser("/flags");
    EXPECT_EQ(std::string::npos, r.body.find("hunter2"));
    EXPECT_NE(std::string::npos,
              r.body.find("<a href='/flags/builtin_test_reloadable?setvalue&withform'>R</a>"));
    EXPECT_NE(std::string::npos, r.body.find("class='current'>flags</li>"));

    r = FetchAsBrowser("/flags/builtin_test_secret_token?setvalue&withform");
    EXPECT_NE(std::string::npos, r.body.find("from \"******\" to <input name='setvalue'"));
    EXPECT_NE(std::string::npos, r.body.find("method='post'"));
}

TEST_F(BuiltinPagesTest, FlagChangesNeedPostAndTheOperatorToken) {
    FLAGS_flags_operator_token = "operator-secret";
    const std::string post = "-X POST -H 'X-Operator-Token: operator-secret'";
    struct Case {
        const char* path;
        std::string curl_args;
        bool immutable;
        const char* text;  // the answer holds it
    } cases[] = {
        {"/flags?setvalue=1", post, false, "Require gflag name"},
        {"/flags/no_such_flag_here?setvalue=1", post, false, "No such gflag"},
        {"/flags/builtin_test_fixed?setvalue=5", post, true,
         "A reloadable gflag must have validator"},
        {"/flags/builtin_test_reloadable?setvalue=5", post, true,
         "Cannot modify `builtin_test_reloadable' because -immutable_flags is on"},
        {"/flags/builtin_test_reloadable?setvalue=5", "", false, "needs POST"},
        {"/flags/builtin_test_reloadable?setvalue=5", "-X POST -H 'X-Operator-Token: guess'",
         false, "needs POST"},
        {"/flags/builtin_test_reloadable?setvalue=0", post, false,
         "Fail to set `builtin_test_reloadable' to 0"},
        {"/flags/builtin_test_reloadable?setvalue=", post, false,
         "Fail to set `builtin_test_reloadable' to empty string"},
    };
    for (const Case& c : cases) {
        FLAGS_immutable_flags = c.immutable;
        const Reply r = Fetch(c.path, c.curl_args);
        EXPECT_NE(200, r.status) << c.path;
        EXPECT_NE(std::string::npos, r.body.find(c.text)) << c.path << ": " << r.body;
        EXPECT_EQ(1, FLAGS_builtin_test_reloadable) << c.path;
    }
    FLAGS_immutable_flags = false;

    Reply r = Fetch("/flags/builtin_test_reloadable?setvalue=5", post);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("Set `builtin_test_reloadable' to 5", r.body);
    EXPECT_EQ(5, FLAGS_builtin_test_reloadable);
    // A posted form carries the value in its body.
    r = Fetch("/flags/builtin_test_reloadable", post + " -d setvalue=7");
    EXPECT_EQ(200, r.status) << r.body;
    EXPECT_EQ(7, FLAGS_builtin_test_reloadable);
    r = Fetch("/flags/builtin_test_reloadable?console=1");
    EXPECT_NE(std::string::npos, r.body.find("builtin_test_reloadable (R) | 7 (default:1) | "));
    FLAGS_builtin_test_reloadable = 1;
    FLAGS_flags_operator_token.clear();
}

TEST_F(BuiltinPagesTest, SmallPagesAnswerAsTheirTablesSay) {
    Reply r = Fetch("/zelno.rpc.testing.EchoService");
    EXPECT_EQ(404, r.status) << r.body;
    EXPECT_EQ("[E1002]Missing method name for service=zelno.rpc.testing.EchoService. Available "
              "methods are: \n\nrpc Echo (EchoRequest) returns (EchoResponse);\n",
              r.body);
    r = FetchAsBrowser("/EchoService");
    EXPECT_NE(std::string::npos, r.body.find("Available methods are: <br>\n<br>\nrpc Echo"));

    r = Fetch("/protobufs");
    EXPECT_EQ("zelno.rpc.testing.EchoRequest\nzelno.rpc.testing.EchoResponse\n"
              "zelno.rpc.testing.EchoService\n",
              r.body);
    r = Fetch("/protobufs/zelno.rpc.testing.EchoService");
    EXPECT_NE(std::string::npos, r.body.find("service EchoService {"));
    r = Fetch("/protobufs/no.Such");
    EXPECT_NE(std::string::npos, r.body.find("Fail to find any protobuf message by `no.Such'"));

    r = Fetch("/list");
    EXPECT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.body.find("\"name\":\"EchoService\"")) << r.body;

    r = Fetch("/bad_servers/get_servers", "-H 'Content-Type: application/json' -d '{}'");
    EXPECT_NE(std::string::npos, r.body.find("service_name is null")) << r.body;
    r = Fetch("/bad_servers/get_servers",
              "-H 'Content-Type: application/json' -d '{\"ns_url\":[\"list://b\",\"list://a\"]}'");
    EXPECT_EQ(200, r.status) << r.body;
}

TEST_F(BuiltinPagesTest, PrometheusExportParses) {
    // Two naming channels with gold indicators, each having made a call.
    setenv("CHANNEL_GOLD_INDICATOR_SAMPLE_RATE", "100", 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(_server.listen_address().port);
    Channel alpha;
    Channel beta;
    ChannelOptions options;
    options.timeout_ms = 5000;
    options.channel_id = "alpha";
    ASSERT_EQ(0, alpha.Init(url.c_str(), "rr", &options));
    options.channel_id = "beta";
    ASSERT_EQ(0, beta.Init(url.c_str(), "rr", &options));
    unsetenv("CHANNEL_GOLD_INDICATOR_SAMPLE_RATE");
    CallEcho(&alpha);
    CallEcho(&beta);
    zvar::LatencyRecorder recorder("rpc_server_builtin_test_method");
    recorder << 100 << 200;

    const Reply r = Fetch("/rpc_metrics");
    ASSERT_EQ(200, r.status);
    EXPECT_EQ("text/plain", r.Header("content-type"));
    EXPECT_NE(std::string::npos, r.body.find("# TYPE rpc_server_builtin_test_method summary\n"));
    EXPECT_NE(std::string::npos, r.body.find("rpc_server_builtin_test_method{quantile=\"0.8\"} "));
    EXPECT_NE(std::string::npos, r.body.find("rpc_server_builtin_test_method_count 2\n"));
    EXPECT_NE(std::string::npos, r.body.find("# TYPE rpc_server_builtin_test_method_qps gauge"));
    // A variable under the server prefix that only ends like a recorder member stays a gauge.
    const std::string connections = _server.ServerPrefix() + "_connection_count";
    EXPECT_NE(std::string::npos, r.body.find("# TYPE " + connections + " gauge\n" + connections))
        << r.body;
    EXPECT_NE(std::string::npos, r.body.find("# TYPE rpc_server_builtin_test_method_avg gauge"));
    EXPECT_NE(std::string::npos, r.body.find("request_count{upstream=\"alpha_0\"} "))
        << Fetch("/vars/*daza*;*channel*?console=1").body;
    EXPECT_NE(std::string::npos, r.body.find("request_count{upstream=\"beta_0\"} "));
    // One TYPE line per family, whatever the number of channels.
    size_t types = 0;
    for (size_t pos = r.body.find("# TYPE request_latency "); pos != std::string::npos;
         pos = r.body.find("# TYPE request_latency ", pos + 1)) {
        ++types;
    }
    EXPECT_EQ(1u, types);
    const size_t quote = r.body.find("\"}");
    EXPECT_EQ(std::string::npos, r.body.find(" \"")) << r.body.substr(quote - 200, 400);

    const std::string file = _dir + "/metrics.txt";
    std::ofstream(file) << r.body;
    if (HasProgram("/usr/bin/promtool")) {
        // promtool's lint also asks for Prometheus' naming style (counters ending in _total, no
        // _count on gauges), which the exported names predate; parsing must succeed cleanly.
        int status = -1;
        const std::string out =
            RunCommand("/usr/bin/promtool check metrics < '" + file + "' 2>&1", &status);
        EXPECT_TRUE(status == 0 || status == 3) << out;
        EXPECT_EQ(std::string::npos, out.find("error while linting")) << out;
    }
#ifdef TOVRA_PYTHON3
    int status = -1;
    const std::string out = RunCommand(
        std::string(TOVRA_PYTHON3) +
            " -c 'import sys\n"
            "try:\n"
            "    from prometheus_client.parser import text_string_to_metric_families\n"
            "except ImportError:\n"
            "    print(\"SKIP\"); sys.exit(0)\n"
            "names = [f.name for f in text_string_to_metric_families(open(sys.argv[1]).read())]\n"
            "print(len(names), len(set(names)))\n"
            "print(\" \".join(sorted(names)))' '" +
            file + "' 2>&1",
        &status);
    EXPECT_EQ(0, status) << out;
    if (out.find("SKIP") == std::string::npos) {
        std::istringstream in(out);
        size_t families = 0;
        size_t distinct = 0;
        in >> families >> distinct;
        EXPECT_GT(families, 10u) << out;
        EXPECT_EQ(families, distinct) << out;
        EXPECT_NE(std::string::npos, out.find(" request_latency ")) << out;
        EXPECT_NE(std::string::npos, out.find(" rpc_server_builtin_test_method ")) << out;
    }
#endif
}

TEST_F(BuiltinPagesTest, PrometheusOptionsComeFromTheQuery) {
    zvar::Adder<int> a;
    a.expose("builtin_test_alpha");
    zvar::Adder<int> b;
    b.expose("other_builtin_test");
    const Reply r = Fetch("/rpc_metrics?white_wildcards=builtin_test_*");
    EXPECT_EQ("# HELP builtin_test_alpha builtin_test_alpha\n# TYPE builtin_test_alpha gauge\n"
              "builtin_test_alpha 0\n",
              r.body);
    EXPECT_EQ(200, Fetch("/rpc_metrics/xds_stats?white_wildcards=other").status);
    EXPECT_EQ("", Fetch("/rpc_metrics/xds_stats").body);
}

// A headless browser runs the pages' scripts (jQuery, flot) served by the server and draws the
// plots of the expanded variables: each plot leaves a canvas of class flot-base in the page.
TEST_F(BuiltinPagesTest, BrowserDrawsThePlots) {
    if (!HasProgram("/usr/bin/chromium")) {
        GTEST_SKIP() << "chromium is not installed";
    }
    zvar::Adder<int> adder;
    ASSERT_EQ(0, adder.expose("builtin_test_plotted"));
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"/vars/builtin_test_plotted?expand", "vars"}, {"/status?expand", "status"}};
    for (const Case& c : cases) {
        const std::string browser =
            "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
            "--user-data-dir='" + _dir + "/profile' --virtual-time-budget=5000 ";
        const std::string dom =
            RunCommand(browser + "--dump-dom '" + _base + c.path + "' 2>/dev/null");
        EXPECT_NE(std::string::npos, dom.find("class=\"flot-base\"")) << c.path << ": " << dom;
        // Screenshots to look at: TOVRA_KEEP_SCREENSHOTS names the folder they go to.
        const char* keep = getenv("TOVRA_KEEP_SCREENSHOTS");
        if (keep != nullptr) {
            const std::string shot = std::string(keep) + "/" + c.name + ".png";
            RunCommand(browser + "--window-size=1200,900 --screenshot='" + shot + "' '" + _base +
                       c.path + "' >/dev/null 2>&1");
            struct stat st;
            EXPECT_EQ(0, stat(shot.c_str(), &st)) << shot;
        }
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno

namespace zelno {
namespace rpc {
namespace {

// Registered before any server of this test starts (each test runs in a process of its own).
TEST(BuiltinExtensionTest, ExtensionPagesJoinAfterTheBuiltinOnes) {
    if (!HasProgram("/usr/bin/curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    GlobalInitializeOrDie();
    BuiltinServiceExtension* extension = BuiltinServiceExtension::Instance();
    if (extension->Register(MakeExtensionPage) != 0) {
        GTEST_SKIP() << "a server of this process has asked for the extension pages already";
    }
    ASSERT_EQ(0, extension->Register(MakeExtensionPage));  // held once
    Server server;
    ServerOptions options;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    EXPECT_EQ(-1, extension->Register(MakeExtensionPage));
    std::ostringstream tabs;
    server.PrintTabsBody(tabs, "mine");
    // The built-in tabs in their order, the index's "more" among them, then the extension's.
    const size_t more = tabs.str().find("<li id='/index?as_more'>more</li>\n");
    ASSERT_NE(std::string::npos, more) << tabs.str();
    EXPECT_EQ("<ul class='tabs-menu'>\n<li id='/status'>status</li>\n<li id='/vars'>vars</li>\n"
              "<li id='/connections'>connections</li>\n<li id='/flags'>flags</li>\n"
              "<li id='/rpcz'>rpcz</li>\n<li id='/hotspots/cpu'>cpu</li>\n"
              "<li id='/hotspots/heap'>heap</li>\n<li id='/hotspots/growth'>growth</li>\n"
              "<li id='/hotspots/contention'>contention</li>\n",
              tabs.str().substr(0, more));
    EXPECT_LT(more, tabs.str().find("<li id='/mine' class='current'>mine</li>\n"));
    EXPECT_TRUE(server.FindServiceByFullName("zelno.rpc.testing.EchoService") != nullptr);
    server.Stop(0);
    server.Join();
    EXPECT_TRUE(extension->Get().size() == 1u);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
