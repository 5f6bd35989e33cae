// RTMP fan-out on loopback: one publisher and 1, 10 or 50 players (each on its own connection)
// through our relay server beside nginx's RTMP module serving the same fan-out. The publisher
// sends a fixed-rate stream (25 video frames of 8 KiB, one of them a key frame, and 43 audio
// frames of 256 bytes a second) for a fixed time; each row prints the server process's CPU time
// per second of stream and the bitrate delivered to all players together, with the share of
// frames that arrived.
//
// Both servers run in processes of their own: ours is this binary started again with
// --serve-relay <port>. nginx and libnginx-mod-rtmp come from Debian; without them the nginx rows
// are skipped. Run once by hand; nothing is asserted.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/rtmp_client_stream.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/rtmp_test_nginx.h"
#include "zelno-rpc/test/rtmp_test_peer.h"
#include "zelno-rpc/test/rtmp_test_relay.h"

namespace {

using zelno::rpc::policy::rtmp_test::Child;
using zelno::rpc::policy::rtmp_test::LoopbackListener;
using zelno::rpc::policy::rtmp_test::NginxRtmp;
using zelno::rpc::policy::rtmp_test::RawRtmpPeer;
using zelno::rpc::policy::rtmp_test::WaitFor;

const int kStreamSeconds = 3;
const int kVideoFps = 25;
const size_t kVideoFrameBytes = 8192;
const int kAudioFps = 43;
const size_t kAudioFrameBytes = 256;

std::string g_self_path;

// utime + stime of a process in milliseconds, or -1.
int64_t ProcessCpuMs(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Fields after the command name, which is in parentheses and may hold blanks.
    const char* p = strrchr(buf, ')');
    if (p == nullptr) {
        return -1;
    }
    long long utime = 0;
    long long stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) !=
        2) {
        return -1;
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// A player counting what it receives.
class CountingPlayer : public zelno::rpc::RtmpClientStream {
public:
    void OnVideoMessage(zelno::rpc::RtmpVideoMessage* msg) override {
        ++video_frames;
        bytes += msg->data.size();
    }
    void OnAudioMessage(zelno::rpc::RtmpAudioMessage* msg) override {
        ++audio_frames;
        bytes += msg->data.size();
    }
    void OnMetaData(zelno::rpc::RtmpMetaData*, const base::StringPiece&) override {}
    std::atomic<int64_t> video_frames{0};
    std::atomic<int64_t> audio_frames{0};
    std::atomic<int64_t> bytes{0};
};

// Our relay in a child process, or nginx.
class FanOutServer {
public:
    explicit FanOutServer(bool nginx) : _is_nginx(nginx) {}
    bool Start() {
        if (_is_nginx) {
            return _nginx.Start();
        }
        {
            LoopbackListener probe;
            _port = probe.port();
        }
        _relay.reset(new Child({g_self_path, "--serve-relay", std::to_string(_port)}));
        return _relay->started() && WaitFor([&] {
                   RawRtmpPeer probe;
                   return probe.Connect(_port);
               });
    }
    int port() const { return _is_nginx ? _nginx.port() : _port; }
    int pid() const { return _is_nginx ? _nginx.pid() : _relay->pid(); }

private:
    bool _is_nginx;
    NginxRtmp _nginx;
    int _port = 0;
    std::unique_ptr<Child> _relay;
};

void BM_FanOut(benchmark::State& state, bool nginx) {
    if (nginx && !NginxRtmp::IsInstalled()) {
        state.SkipWithError("nginx with libnginx-mod-rtmp is not installed");
        return;
    }
    const int num_players = (int)state.range(0);
    FanOutServer server(nginx);
    if (!server.Start()) {
        state.SkipWithError("the server did not start");
        return;
    }
    zelno::rpc::RtmpClientOptions client_options;
    client_options.app = "live";
    client_options.timeout_ms = 5000;
    client_options.connect_timeout_ms = 2000;
    zelno::rpc::RtmpClient client;
    if (client.Init(("127.0.0.1:" + std::to_string(server.port())).c_str(), client_options) !=
        0) {
        state.SkipWithError("RtmpClient::Init failed");
        return;
    }
    // nginx numbers every stream of a connection 1: every stream gets a connection of its own.
    std::vector<boost::intrusive_ptr<CountingPlayer>> players;
    for (int i = 0; i < num_players; ++i) {
        zelno::rpc::RtmpClientStreamOptions options;
        options.play_name = "s";
        options.share_connection = false;
        players.emplace_back(new CountingPlayer);
        players.back()->Init(&client, options);
    }
    boost::intrusive_ptr<zelno::rpc::RtmpClientStream> publisher(new CountingPlayer);
    {
        zelno::rpc::RtmpClientStreamOptions options;
        options.publish_name = "s";
        options.share_connection = false;
        publisher->Init(&client, options);
    }
    const bool all_accepted = WaitFor([&] {
        for (const auto& player : players) {
            if (!player->is_server_accepted()) {
                return false;
            }
        }
        return publisher->is_server_accepted();
    });
    if (!all_accepted) {
        state.SkipWithError("not every stream was accepted");
    }

    zelno::rpc::RtmpVideoMessage video;
    video.codec = zelno::rpc::FLV_VIDEO_AVC;
    video.frame_type = zelno::rpc::FLV_VIDEO_FRAME_INTERFRAME;
    video.data.append(std::string(kVideoFrameBytes, 'v'));
    zelno::rpc::RtmpAudioMessage audio;
    audio.codec = zelno::rpc::FLV_AUDIO_AAC;
    audio.data.append(std::string(kAudioFrameBytes, 'a'));
    int64_t cpu_ms = 0;
    int64_t elapsed_us = 1;
    int64_t sent_frames = 0;
    int64_t video_index = 0;
    for (auto _ : state) {
        if (!all_accepted) {
            break;
        }
        const int64_t cpu_before = ProcessCpuMs(server.pid());
        const int64_t start_us = base::monotonic_time_us();
        const int64_t end_us = start_us + kStreamSeconds * 1000000L;
        int64_t next_video_us = start_us;
        int64_t next_audio_us = start_us;
        for (int64_t now = start_us; now < end_us; now = base::monotonic_time_us()) {
            if (now >= next_video_us) {
                // A key frame a second: nginx starts a player's video at a key frame.
                video.frame_type = video_index++ % kVideoFps == 0
                                       ? zelno::rpc::FLV_VIDEO_FRAME_KEYFRAME
                                       : zelno::rpc::FLV_VIDEO_FRAME_INTERFRAME;
                video.timestamp = (uint32_t)((now - start_us) / 1000);
                if (publisher->SendVideoMessage(video) == 0) {
                    ++sent_frames;
                }
                next_video_us += 1000000 / kVideoFps;
            }
            if (now >= next_audio_us) {
                audio.timestamp = (uint32_t)((now - start_us) / 1000);
                if (publisher->SendAudioMessage(audio) == 0) {
                    ++sent_frames;
                }
                next_audio_us += 1000000 / kAudioFps;
            }
            usleep(1000);
        }
        // Frames in flight arrive within a short while.
        WaitFor(
            [&] {
                int64_t received = 0;
                for (const auto& player : players) {
                    received += player->video_frames + player->audio_frames;
                }
                return received >= sent_frames * num_players;
            },
            2000);
        elapsed_us = base::monotonic_time_us() - start_us;
        cpu_ms = ProcessCpuMs(server.pid()) - cpu_before;
    }
    int64_t received_bytes = 0;
    int64_t received_frames = 0;
    for (const auto& player : players) {
        received_bytes += player->bytes;
        received_frames += player->video_frames + player->audio_frames;
    }
    state.counters["server_cpu_ms_per_s"] = (double)cpu_ms * 1000000 / elapsed_us;
    state.counters["delivered_Mbit_per_s"] = (double)received_bytes * 8 / elapsed_us;
    state.counters["delivered_share"] =
        sent_frames > 0 ? (double)received_frames / (sent_frames * num_players) : 0;
    publisher->Destroy();
    for (const auto& player : players) {
        player->Destroy();
    }
}

BENCHMARK_CAPTURE(BM_FanOut, ours, false)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FanOut, nginx, true)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The relay server of the "ours" rows, until it is told to stop.
int ServeRelay(int port) {
    zelno::rpc::policy::rtmp_test::RelayService relay;
    zelno::rpc::Server server;
    zelno::rpc::ServerOptions options;
    options.rtmp_service = &relay;
    if (server.Start(("127.0.0.1:" + std::to_string(port)).c_str(), &options) != 0) {
        return 1;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    int received = 0;
    sigwait(&signals, &received);
    {
        std::lock_guard<std::mutex> guard(relay.mutex);
        relay.players.clear();
    }
    server.Stop(0);
    server.Join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && strcmp(argv[1], "--serve-relay") == 0) {
        // Block the stop signals before any thread starts, so that sigwait receives them.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        zelno::rpc::GlobalInitializeOrDie();
        return ServeRelay(atoi(argv[2]));
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        fprintf(stderr, "cannot find this program's path\n");
        return 1;
    }
    self[n] = '\0';
    g_self_path = self;
    zelno::rpc::GlobalInitializeOrDie();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
