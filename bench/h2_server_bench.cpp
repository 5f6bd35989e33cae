// The "h2" protocol's server under h2load (Debian nghttp2-client): -n100000 -c8 -m16 against our
// echo method (a JSON POST answered by the method) and, on the same machine, against nghttpd
// (Debian nghttp2-server) serving a file of the same size. Figures are h2load's own: requests per
// second, and the requests that failed or errored (counters; they should be 0).

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/server.h"

namespace {

using namespace zelno::rpc;

class EchoServiceImpl : public testing::EchoService {
public:
    void Echo(google::protobuf::RpcController*, const testing::EchoRequest* req,
              testing::EchoResponse* res, google::protobuf::Closure* done) override {
        res->set_message(req->message());
        done->Run();
    }
};

const char kBody[] = "{\"message\":\"hello h2load\"}";

std::string TempDir() {
    char dir[] = "/tmp/h2_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return std::string();
    }
    return dir;
}

void WriteFile(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "w");
    if (f != nullptr) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
}

struct H2loadFigures {
    double requests_per_second = 0;
    long succeeded = -1;
    long failed = -1;
    long errored = -1;
};

// Runs h2load and reads its summary lines.
H2loadFigures RunH2load(const std::string& args) {
    H2loadFigures figures;
    FILE* pipe = popen(("timeout 300 h2load " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return figures;
    }
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        // "finished in 1.23s, 81234.56 req/s, 5.43MB/s"
        const char* finished = strstr(line, "finished in ");
        if (finished != nullptr) {
            const char* comma = strchr(finished, ',');
            if (comma != nullptr) {
                figures.requests_per_second = atof(comma + 1);
            }
        }
        // "requests: 100000 total, 100000 started, 100000 done, 100000 succeeded, 0 failed, 0
        // errored, 0 timeout"
        if (strncmp(line, "requests:", 9) == 0) {
            long total, started, done, succeeded, failed, errored;
            if (sscanf(line,
                       "requests: %ld total, %ld started, %ld done, %ld succeeded, %ld failed, "
                       "%ld errored",
                       &total, &started, &done, &succeeded, &failed, &errored) == 6) {
                figures.succeeded = succeeded;
                figures.failed = failed;
                figures.errored = errored;
            }
        }
    }
    pclose(pipe);
    return figures;
}

void Report(benchmark::State& state, const H2loadFigures& figures) {
    if (figures.requests_per_second <= 0) {
        state.SkipWithError("no figure from h2load (is nghttp2-client installed?)");
        return;
    }
    state.counters["items_per_second"] = figures.requests_per_second;
    state.counters["succeeded"] = static_cast<double>(figures.succeeded);
    state.counters["failed"] = static_cast<double>(figures.failed);
    state.counters["errored"] = static_cast<double>(figures.errored);
}

void BM_OursEchoUnderH2load(benchmark::State& state) {
    GlobalInitializeOrDie();
    static EchoServiceImpl echo;
    static Server* server = nullptr;
    if (server == nullptr) {
        server = new Server;
        server->AddService(&echo, SERVER_DOESNT_OWN_SERVICE);
        ServerOptions options;
        if (server->Start("127.0.0.1:0", &options) != 0) {
            state.SkipWithError("cannot start the server");
            return;
        }
    }
    const std::string dir = TempDir();
    WriteFile(dir + "/body.json", kBody);
    H2loadFigures figures;
    for (auto _ : state) {
        figures = RunH2load("-n100000 -c8 -m16 -d " + dir + "/body.json -H 'content-type: "
                            "application/json' http://127.0.0.1:" +
                            std::to_string(server->listen_address().port) + "/EchoService/Echo");
    }
    Report(state, figures);
}
BENCHMARK(BM_OursEchoUnderH2load)->Iterations(1)->UseRealTime();

void BM_NghttpdUnderH2load(benchmark::State& state) {
    const std::string dir = TempDir();
    WriteFile(dir + "/echo", kBody);
    const int port = 20000 + getpid() % 20000;
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("nghttpd", "nghttpd", "--no-tls", "-d", dir.c_str(), std::to_string(port).c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(300 * 1000);
    H2loadFigures figures;
    for (auto _ : state) {
        figures = RunH2load("-n100000 -c8 -m16 http://127.0.0.1:" + std::to_string(port) + "/echo");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    Report(state, figures);
}
BENCHMARK(BM_NghttpdUnderH2load)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
