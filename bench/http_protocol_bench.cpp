// Protocol "http": cutting HTTP/1.x messages with HttpMessage beside http-parser driven bare (the
// parser underneath, with no callbacks), a loopback round trip of our http channel against our
// server, and our server under wrk and ab beside nginx serving a static file of the same size.
//
// wrk, ab (apache2-utils) and nginx (nginx-light) come from Debian; a missing one skips its rows.
// The load rows run wrk -c32 -d10s and ab -k -c32 -n 100000 each.

#include <arpa/inet.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "proto/master.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/http_message.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/server.h"

extern char** environ;

namespace {

using zelno::rpc::Controller;

const size_t kSmall = 1024;
const size_t kLarge = 64 * 1024;

std::string RequestBytes(size_t body_size) {
    return "POST /EchoService/Echo HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: bench\r\n"
           "Accept: */*\r\nContent-Type: application/json\r\nlog-id: 123456\r\n"
           "Content-Length: " +
           std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'a');
}

std::string ResponseBytes(size_t body_size) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nServer: bench\r\n"
           "x-zl-trace-id: 42\r\nContent-Length: " +
           std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'b');
}

// Ours: one whole message per iteration into an HttpMessage (header map, URI, body IOBuf).
void BM_OursParse(benchmark::State& state, bool request) {
    const std::string bytes = request ? RequestBytes(state.range(0)) : ResponseBytes(state.range(0));
    base::IOBuf buf;
    buf.append(bytes);
    for (auto _ : state) {
        zelno::rpc::HttpMessage message;
        if (message.ParseFromIOBuf(buf) != static_cast<ssize_t>(bytes.size()) ||
            !message.Completed()) {
            state.SkipWithError("parse failed");
            return;
        }
        benchmark::DoNotOptimize(message.body().size());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Peer: http-parser alone over the same bytes, no callbacks (the floor of any parser on it).
void BM_BareHttpParser(benchmark::State& state, bool request) {
    const std::string bytes = request ? RequestBytes(state.range(0)) : ResponseBytes(state.range(0));
    http_parser_settings settings;
    memset(&settings, 0, sizeof(settings));
    for (auto _ : state) {
        http_parser parser;
        http_parser_init(&parser, request ? HTTP_REQUEST : HTTP_RESPONSE);
        if (http_parser_execute(&parser, &settings, bytes.data(), bytes.size()) != bytes.size()) {
            state.SkipWithError("parse failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK_CAPTURE(BM_OursParse, request, true)->Arg(0)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_BareHttpParser, request, true)->Arg(0)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_OursParse, response, false)->Arg(0)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_BareHttpParser, response, false)->Arg(0)->Arg(kSmall)->Arg(kLarge);

// Ours: writing a request (request line, fields, body reference).
void BM_OursSerializeRequest(benchmark::State& state) {
    zelno::rpc::HttpHeader h;
    h.set_method(zelno::rpc::HTTP_METHOD_POST);
    h.uri().SetHttpURL("/EchoService/Echo");
    h.set_content_type("application/json");
    h.SetHeader("log-id", "123456");
    base::IOBuf body;
    body.append(std::string(state.range(0), 'a'));
    base::EndPoint remote;
    base::str2endpoint("127.0.0.1:8000", &remote);
    for (auto _ : state) {
        base::IOBuf out;
        zelno::rpc::SerializeHttpRequest(&out, &h, remote, &body);
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_OursSerializeRequest)->Arg(kSmall)->Arg(kLarge);

// The server of the loopback rows: GET /<n> answers n bytes, POST echoes the body.
class ByteService : public tovrafs::cluster_status {
public:
    void default_method(google::protobuf::RpcController* base_cntl, const tovrafs::HttpRequest*,
                        tovrafs::HttpResponse*, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(base_cntl);
        if (cntl->http_request().method() == zelno::rpc::HTTP_METHOD_POST) {
            cntl->response_attachment().swap(cntl->request_attachment());
        } else {
            const size_t n = strtoul(cntl->http_request().uri().path().c_str() + 1, nullptr, 10);
            cntl->response_attachment().append(n == kLarge ? _large : _small);
        }
        cntl->http_response().set_content_type("application/octet-stream");
        done->Run();
    }

private:
    const std::string _small = std::string(kSmall, 's');
    const std::string _large = std::string(kLarge, 'l');
};

struct Setup {
    zelno::rpc::Server server;
    zelno::rpc::Channel channel;
    int port = -1;
};

Setup* OurServer() {
    static Setup* s = [] {
        Setup* created = new Setup;
        zelno::rpc::ServerOptions options;
        options.http_master_service = new ByteService;  // the server owns it
        if (created->server.Start("127.0.0.1:0", &options) != 0) {
            return created;
        }
        created->port = created->server.listen_address().port;
        zelno::rpc::ChannelOptions channel_options;
        channel_options.protocol = "http";
        channel_options.timeout_ms = 5000;
        if (created->channel.Init(("127.0.0.1:" + std::to_string(created->port)).c_str(),
                                  &channel_options) != 0) {
            created->port = -1;
        }
        return created;
    }();
    return s;
}

// Ours: a POST echo through our http channel to our server, one call at a time per thread.
void BM_OursLoopbackEcho(benchmark::State& state) {
    Setup* s = OurServer();
    if (s->port < 0) {
        state.SkipWithError("server did not start");
        return;
    }
    const std::string body(state.range(0), 'e');
    for (auto _ : state) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/echo");
        cntl.http_request().set_method(zelno::rpc::HTTP_METHOD_POST);
        cntl.request_attachment().append(body);
        s->channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        if (cntl.Failed() || cntl.response_attachment().size() != body.size()) {
            state.SkipWithError(cntl.ErrorText().c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * body.size() * 2);
}
BENCHMARK(BM_OursLoopbackEcho)->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Threads(1)->Threads(8);

// ---------------------------------------------------------------------------- load tools

bool HasProgram(const char* path) { return access(path, X_OK) == 0; }

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        out += line;
    }
    pclose(pipe);
    return out;
}

// The number after `label` in `text`, or -1.
double FigureAfter(const std::string& text, const char* label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? -1 : atof(text.c_str() + at + strlen(label));
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// nginx in the foreground on a free loopback port, serving /1024 and /65536 from a temporary
// folder; stopped (its own pid only) and the folder removed at exit.
class Nginx {
public:
    Nginx() {
        char dir[] = "/tmp/http_bench_nginx.XXXXXX";
        if (!HasProgram("/usr/sbin/nginx") || mkdtemp(dir) == nullptr) {
            return;
        }
        _dir = dir;
        _port = FreePort();
        FILE* f = fopen((_dir + "/1024").c_str(), "w");
        fputs(std::string(kSmall, 's').c_str(), f);
        fclose(f);
        f = fopen((_dir + "/65536").c_str(), "w");
        fputs(std::string(kLarge, 'l').c_str(), f);
        fclose(f);
        chmod(dir, 0755);
        f = fopen((_dir + "/nginx.conf").c_str(), "w");
        fprintf(f,
                "worker_processes auto;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events { worker_connections 1024; }\n"
                "http { access_log off; keepalive_requests 1000000;\n"
                "  server { listen 127.0.0.1:%d; root %s; } }\n",
                _dir.c_str(), _dir.c_str(), _port, _dir.c_str());
        fclose(f);
        const std::string conf = _dir + "/nginx.conf";
        char* argv[] = {const_cast<char*>("nginx"), const_cast<char*>("-c"),
                        const_cast<char*>(conf.c_str()), const_cast<char*>("-p"),
                        const_cast<char*>(_dir.c_str()), const_cast<char*>("-g"),
                        const_cast<char*>("daemon off;"), nullptr};
        if (posix_spawn(&_pid, "/usr/sbin/nginx", nullptr, nullptr, argv, environ) != 0) {
            _pid = -1;
            return;
        }
        const int64_t deadline = base::gettimeofday_ms() + 5000;
        while (!Accepts(_port) && base::gettimeofday_ms() < deadline) {
            usleep(20000);
        }
    }
    ~Nginx() {
        if (_pid > 0) {
            kill(_pid, SIGQUIT);
            int status = 0;
            waitpid(_pid, &status, 0);
        }
        if (!_dir.empty()) {
            RunCommand("rm -rf '" + _dir + "'");
        }
    }
    int port() const { return _pid > 0 ? _port : -1; }

private:
    std::string _dir;
    int _port = -1;
    pid_t _pid = -1;
};

Nginx* g_nginx = nullptr;

// Started on first use, by the thread that runs the benchmarks.
Nginx* NginxServer() {
    if (g_nginx == nullptr) {
        g_nginx = new Nginx;
    }
    return g_nginx;
}

int PortOf(bool nginx) { return nginx ? NginxServer()->port() : OurServer()->port; }

// wrk -c32 -d10s GET of a body of state.range(0) bytes; its requests per second. Any error or
// non-2xx answer fails the row.
void BM_WrkGet(benchmark::State& state, bool nginx) {
    const int port = PortOf(nginx);
    if (!HasProgram("/usr/bin/wrk") || port < 0) {
        state.SkipWithError("wrk or the server is missing");
        return;
    }
    std::string out;
    for (auto _ : state) {
        out = RunCommand("wrk -t4 -c32 -d10s http://127.0.0.1:" + std::to_string(port) + "/" +
                         std::to_string(state.range(0)) + " 2>&1");
    }
    const double rps = FigureAfter(out, "Requests/sec:");
    if (rps <= 0 || out.find("Socket errors") != std::string::npos ||
        out.find("Non-2xx") != std::string::npos) {
        state.SkipWithError(("wrk reported errors: " + out).c_str());
        return;
    }
    state.counters["requests_per_second"] = rps;
}
BENCHMARK_CAPTURE(BM_WrkGet, ours, false)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrkGet, nginx, true)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->UseRealTime();

// wrk -c32 -d10s POST echo of state.range(0) bytes against our server only (nginx has no echo).
void BM_WrkEchoOurs(benchmark::State& state) {
    const int port = PortOf(false);
    if (!HasProgram("/usr/bin/wrk") || port < 0) {
        state.SkipWithError("wrk or the server is missing");
        return;
    }
    char script[] = "/tmp/http_bench_wrk.XXXXXX";
    const int fd = mkstemp(script);
    const std::string lua = "wrk.method = \"POST\"\nwrk.body = string.rep(\"p\", " +
                            std::to_string(state.range(0)) + ")\n";
    if (fd < 0 || write(fd, lua.data(), lua.size()) != static_cast<ssize_t>(lua.size())) {
        state.SkipWithError("cannot write the wrk script");
        return;
    }
    close(fd);
    std::string out;
    for (auto _ : state) {
        out = RunCommand(std::string("wrk -t4 -c32 -d10s -s ") + script + " http://127.0.0.1:" +
                         std::to_string(port) + "/echo 2>&1");
    }
    unlink(script);
    const double rps = FigureAfter(out, "Requests/sec:");
    if (rps <= 0 || out.find("Socket errors") != std::string::npos ||
        out.find("Non-2xx") != std::string::npos) {
        state.SkipWithError(("wrk reported errors: " + out).c_str());
        return;
    }
    state.counters["requests_per_second"] = rps;
}
BENCHMARK(BM_WrkEchoOurs)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->UseRealTime();

// ab -k -c32 -n 100000 GET; its requests per second. Failed or non-2xx requests fail the row.
void BM_AbKeepAliveGet(benchmark::State& state, bool nginx) {
    const int port = PortOf(nginx);
    if (!HasProgram("/usr/bin/ab") || port < 0) {
        state.SkipWithError("ab or the server is missing");
        return;
    }
    std::string out;
    for (auto _ : state) {
        out = RunCommand("ab -k -q -c32 -n 100000 http://127.0.0.1:" + std::to_string(port) +
                         "/" + std::to_string(state.range(0)) + " 2>&1");
    }
    const double rps = FigureAfter(out, "Requests per second:");
    if (rps <= 0 || FigureAfter(out, "Failed requests:") != 0 ||
        out.find("Non-2xx responses") != std::string::npos) {
        state.SkipWithError(("ab reported errors: " + out).c_str());
        return;
    }
    state.counters["requests_per_second"] = rps;
}
BENCHMARK_CAPTURE(BM_AbKeepAliveGet, ours, false)
    ->Arg(kSmall)
    ->Arg(kLarge)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AbKeepAliveGet, nginx, true)
    ->Arg(kSmall)
    ->Arg(kLarge)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    zelno::rpc::GlobalInitializeOrDie();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_nginx;
    return 0;
}
