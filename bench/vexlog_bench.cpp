// Lines per second through vexlog's asynchronous file appender (AFILE) beside spdlog's
// asynchronous file logger, with the same message length and the same number of writing threads.
// Both write a prefix of about the same length (level, time, thread id) before the message; both
// are flushed after the timed loop, so the figures compare what a writing thread pays per line.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "vexlog/appender/async_file_appender.h"
#include "vexlog/vexlog.h"

namespace {

const size_t kMessageLength = 100;

const std::string& Message() {
    static const std::string message(kMessageLength, 'x');
    return message;
}

std::string BenchDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/vexlog_bench.XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

void BM_VexlogAfile(benchmark::State& state) {
    if (state.thread_index() == 0) {
        std::filesystem::remove(BenchDir() + "/vexlog.log");
        vex_device_t dev;
        snprintf(dev.type, sizeof(dev.type), "AFILE");
        snprintf(dev.host, sizeof(dev.host), "%s", BenchDir().c_str());
        snprintf(dev.file, sizeof(dev.file), "vexlog.log");
        dev.log_mask = VEXLOG_SYSTEM_LEVEL_MASK;
        if (vex_openlog("bench", &dev, 1, nullptr) != 0) state.SkipWithError("vex_openlog failed");
    }
    const std::string& message = Message();
    for (auto _ : state) {
        vex_writelog(VEXLOG_NOTICE, "%s", message.c_str());
    }
    if (state.thread_index() != 0) vex_closelog_r();
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        vex_device_t probe;
        snprintf(probe.type, sizeof(probe.type), "AFILE");
        snprintf(probe.host, sizeof(probe.host), "%s", BenchDir().c_str());
        snprintf(probe.file, sizeof(probe.file), "vexlog.log");
        auto* appender = static_cast<vexspace::AsyncFileAppender*>(vexspace::AppenderFactory::tryAppender(&probe));
        state.counters["dropped"] = appender == nullptr ? 0 : static_cast<double>(appender->dropped_records());
        // Other threads may still be between their loop and vex_closelog_r; give them a moment.
        usleep(10000);
        vex_closelog(0);
    }
}

void BM_SpdlogAsyncFile(benchmark::State& state) {
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0) {
        std::filesystem::remove(BenchDir() + "/spdlog.log");
        spdlog::init_thread_pool(1 << 16, 1);
        logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", BenchDir() + "/spdlog.log", true);
        logger->set_pattern("%l: %m-%d %H:%M:%S:  bench * %t %v");
    }
    const std::string& message = Message();
    for (auto _ : state) {
        logger->info("{}", message);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        usleep(10000);
        logger->flush();
        logger.reset();
        spdlog::drop_all();
        spdlog::shutdown();
    }
}

BENCHMARK(BM_VexlogAfile)->ThreadRange(1, 32)->UseRealTime();
BENCHMARK(BM_SpdlogAsyncFile)->ThreadRange(1, 32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
