// Installing a large snapshot over loopback: a follower's snapshot storage copies a leader's
// snapshot through the file service and the remote file copier, beside curl fetching the same
// file from Python's http.server. 256 MiB by default, 1 GiB with TOVRA_STRESS=1. One run each.

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "base/endpoint.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "raft/file_service.h"
#include "raft/raft.h"
#include "raft/snapshot.h"
#include "zelno-rpc/server.h"

namespace {

int64_t snapshot_size_bytes() {
    const char* stress = getenv("TOVRA_STRESS");
    return (stress != nullptr && std::string(stress) == "1") ? (1LL << 30) : (256LL << 20);
}

int free_port() {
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

// A leader-side snapshot storage holding one snapshot with one file "data" of the bench size.
struct Leader {
    std::string root;
    std::unique_ptr<raft::LocalSnapshotStorage> storage;
    raft::SnapshotReader* reader = nullptr;
    std::string uri;
    std::string data_path;
    zelno::rpc::Server server;

    Leader() {
        char dir_template[] = "/tmp/raft_snapshot_bench.XXXXXX";
        CHECK(mkdtemp(dir_template) != nullptr);
        root = dir_template;
        base::EndPoint addr;
        CHECK_EQ(0, base::str2endpoint("127.0.0.1", free_port(), &addr));
        CHECK_EQ(0, server.AddService(raft::file_service(), zelno::rpc::SERVER_DOESNT_OWN_SERVICE));
        CHECK_EQ(0, server.Start(addr, nullptr));
        raft::global_init_once_or_die();
        storage.reset(new raft::LocalSnapshotStorage(root + "/leader"));
        CHECK_EQ(0, storage->init());
        storage->set_server_addr(addr);
        raft::SnapshotWriter* writer = storage->create();
        data_path = writer->get_path() + "/data";
        const std::string block(1 << 20, 'x');
        FILE* f = fopen(data_path.c_str(), "w");
        for (int64_t written = 0; written < snapshot_size_bytes(); written += block.size()) {
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
        writer->add_file("data");
        raft::SnapshotMeta meta;
        meta.set_last_included_index(100);
        meta.set_last_included_term(1);
        writer->save_meta(meta);
        CHECK_EQ(0, storage->close(writer));
        reader = storage->open();
        uri = reader->generate_uri_for_copy();
        data_path = reader->get_path();
    }
    ~Leader() {
        storage->close(reader);
        server.Stop(0);
        server.Join();
        base::DeleteFile(base::FilePath(root), true);
    }
};

void BM_InstallSnapshotOverLoopback(benchmark::State& state) {
    Leader leader;
    for (auto _ : state) {
        raft::LocalSnapshotStorage follower(leader.root + "/follower");
        CHECK_EQ(0, follower.init());
        raft::SnapshotReader* copied = follower.copy_from(leader.uri);
        CHECK(copied != nullptr);
        follower.close(copied);
        state.PauseTiming();
        base::DeleteFile(base::FilePath(leader.root + "/follower"), true);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * snapshot_size_bytes());
}
BENCHMARK(BM_InstallSnapshotOverLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: the same file through python3 -m http.server and curl, written to disk as well.
void BM_CurlFromPythonHttpServer(benchmark::State& state) {
    Leader leader;
    const int port = free_port();
    const pid_t server = fork();
    if (server == 0) {
        execl("/usr/bin/python3", "python3", "-m", "http.server", std::to_string(port).c_str(),
              "--bind", "127.0.0.1", "--directory", leader.data_path.c_str(), nullptr);
        _exit(127);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/data";
    const std::string probe = "curl -s -o /dev/null --retry 50 --retry-connrefused --retry-delay 0 "
                              "--max-time 5 " + url + "/../__raft_snapshot_meta";
    CHECK_EQ(0, system(probe.c_str()));
    const std::string fetch = "curl -s -o " + leader.root + "/curl_data " + url;
    for (auto _ : state) {
        CHECK_EQ(0, system(fetch.c_str()));
        state.PauseTiming();
        unlink((leader.root + "/curl_data").c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * snapshot_size_bytes());
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}
BENCHMARK(BM_CurlFromPythonHttpServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
