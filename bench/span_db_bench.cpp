// The span database with 10,000 spans: the store rate, and the time of a /rpcz listing of all of
// them; beside the store, raw leveldb puts of the same serialized records under the same keys.

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <leveldb/db.h>

#include "base/clock.h"
#include "proto/zelno/rpc/span.pb.h"
#include "zelno-rpc/builtin/rpcz_service.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/span_db.h"

namespace {

const int kSpans = 10000;

std::string TemporaryDirectory() {
    char tmpl[] = "/tmp/span_db_bench_XXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
}

// Server spans of a realistic shape: a method name, sizes and a few annotations.
std::vector<zelno::rpc::Span*> MakeSpans() {
    std::vector<zelno::rpc::Span*> spans;
    const int64_t start = base::gettimeofday_us();
    for (int i = 0; i < kSpans; ++i) {
        zelno::rpc::Span* span = zelno::rpc::Span::CreateServerSpan(
            "tovra.MetaService.Lookup", 0x1000 + i, 1, 0, 0);
        span->set_received_us(start + i);
        span->set_start_parse_us(start + i + 5);
        span->set_start_callback_us(start + i + 20);
        span->set_start_send_us(start + i + 300);
        span->set_sent_us(start + i + 310);
        span->set_request_size(120);
        span->set_response_size(2048);
        span->Annotate("looked up inode %d", i);
        spans.push_back(span);
    }
    return spans;
}

void BM_SpanDBStore(benchmark::State& state) {
    const std::string dir = TemporaryDirectory();
    zelno::rpc::FLAGS_rpcz_database_dir = dir;
    std::vector<zelno::rpc::Span*> spans = MakeSpans();
    std::string buf;
    for (auto _ : state) {
        zelno::rpc::SpanDB* db = zelno::rpc::SpanDB::Open();
        zelno::rpc::ResetSpanDB(db);
        for (zelno::rpc::Span* span : spans) {
            benchmark::DoNotOptimize(db->Index(span, &buf).ok());
        }
        zelno::rpc::ResetSpanDB(nullptr);
    }
    state.SetItemsProcessed(state.iterations() * kSpans);
    for (zelno::rpc::Span* span : spans) {
        span->destroy();
    }
    system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_SpanDBStore)->Unit(benchmark::kMillisecond);

void BM_RawLevelDBPuts(benchmark::State& state) {
    const std::string dir = TemporaryDirectory();
    std::vector<zelno::rpc::Span*> spans = MakeSpans();
    std::vector<std::pair<std::string, std::string>> time_records;
    std::vector<std::pair<std::string, std::string>> id_records;
    for (zelno::rpc::Span* span : spans) {
        zelno::rpc::BriefSpan brief;
        brief.set_trace_id(span->trace_id());
        brief.set_span_id(span->span_id());
        brief.set_start_real_us(span->GetStartRealTimeUs());
        brief.set_latency_us(span->GetEndRealTimeUs() - span->GetStartRealTimeUs());
        brief.set_full_method_name(span->full_method_name());
        zelno::rpc::RpczSpan full;
        span->ToRpczSpan(&full);
        char key[16];
        for (int b = 0; b < 8; ++b) {
            key[b] = static_cast<char>(span->GetStartRealTimeUs() >> (56 - 8 * b));
            key[8 + b] = static_cast<char>(span->span_id() >> (56 - 8 * b));
        }
        time_records.emplace_back(std::string(key, 8), brief.SerializeAsString());
        for (int b = 0; b < 8; ++b) {
            key[b] = static_cast<char>(span->trace_id() >> (56 - 8 * b));
        }
        id_records.emplace_back(std::string(key, 16), full.SerializeAsString());
    }
    int round = 0;
    for (auto _ : state) {
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* time_db = nullptr;
        leveldb::DB* id_db = nullptr;
        const std::string prefix = dir + "/" + std::to_string(round++);
        leveldb::DB::Open(options, prefix + ".time", &time_db);
        leveldb::DB::Open(options, prefix + ".id", &id_db);
        for (size_t i = 0; i < time_records.size(); ++i) {
            time_db->Put(leveldb::WriteOptions(), time_records[i].first, time_records[i].second);
            id_db->Put(leveldb::WriteOptions(), id_records[i].first, id_records[i].second);
        }
        delete time_db;
        delete id_db;
    }
    state.SetItemsProcessed(state.iterations() * kSpans);
    for (zelno::rpc::Span* span : spans) {
        span->destroy();
    }
    system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_RawLevelDBPuts)->Unit(benchmark::kMillisecond);

void BM_RpczListing(benchmark::State& state) {
    const std::string dir = TemporaryDirectory();
    zelno::rpc::FLAGS_rpcz_database_dir = dir;
    std::vector<zelno::rpc::Span*> spans = MakeSpans();
    zelno::rpc::SpanDB* db = zelno::rpc::SpanDB::Open();
    zelno::rpc::ResetSpanDB(db);
    std::string buf;
    for (zelno::rpc::Span* span : spans) {
        db->Index(span, &buf);
        span->destroy();
    }
    zelno::rpc::RpczService service;
    size_t bytes = 0;
    for (auto _ : state) {
        zelno::rpc::Controller cntl;
        cntl.http_request().uri().SetHttpURL("/rpcz?console=1&max_scan=10000");
        service.default_method(&cntl, nullptr, nullptr, nullptr);
        bytes = cntl.response_attachment().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["spans"] = kSpans;
    state.counters["bytes"] = static_cast<double>(bytes);
    zelno::rpc::ResetSpanDB(nullptr);
    system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_RpczListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
