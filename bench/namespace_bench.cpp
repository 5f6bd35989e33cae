// The namespace core's hot paths: a lookup that walks the in-memory tree by path depth, path locks
// taken and given back on one shared target or on distinct targets, and the reply cache's
// begin_request/end_request pair from 32 zthreads at once. Figures: ns per operation and
// operations per second.

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/logging.h"
#include "common/reply_cache.h"
#include "metaserver/dentry_node.h"
#include "metaserver/namespace.h"
#include "metaserver/path_locker.h"
#include "raft/util.h"
#include "zthread/zthread.h"

namespace {

using tovrafs::DentryNode;
using tovrafs::Namespace;

const int MAX_DEPTH = 64;

// A namespace whose tree is one chain of directories d/d/.../d, MAX_DEPTH deep, with a few
// siblings at every level so that each step searches a map. Never freed.
Namespace* chain_namespace() {
    static Namespace* ns = [] {
        Namespace* result = new Namespace(1, 1, false, nullptr, nullptr);
        result->AddRef();
        scoped_refptr<DentryNode> root(new DentryNode(uint64_t(1)));
        DentryNode* node = root.get();
        uint64_t inode = 2;
        for (int depth = 0; depth < MAX_DEPTH; ++depth) {
            for (const char* sibling : {"a", "m", "z"}) {
                node->insert_subentry(sibling, new DentryNode(inode++));
            }
            DentryNode* child = new DentryNode(inode++);
            node->insert_subentry("d", child);
            node = child;
        }
        result->on_load(root.get());
        return result;
    }();
    return ns;
}

std::string chain_path(int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += "/d";
    return path;
}

void BM_LookupByDepth(benchmark::State& state) {
    Namespace* ns = chain_namespace();
    const std::string path = chain_path(static_cast<int>(state.range(0)));
    tovrafs::InodeAttr attr;
    for (auto _ : state) {
        const base::Status st = ns->lookup(path, &attr);
        benchmark::DoNotOptimize(st.ok());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByDepth)->RangeMultiplier(2)->Range(1, MAX_DEPTH)->ThreadRange(1, 8)
    ->UseRealTime();

// Lock /t<k> exclusively under a shared root and give it back: range(0) 1 = every thread on the
// same target (the waiters queue and are woken in turn), 0 = a target per thread.
void BM_PathLockContention(benchmark::State& state) {
    static scoped_refptr<DentryNode>* root = new scoped_refptr<DentryNode>(new DentryNode(uint64_t(1)));
    const bool shared_target = state.range(0) == 1;
    const std::string target = shared_target ? "t" : "t" + std::to_string(state.thread_index());
    for (auto _ : state) {
        tovrafs::BasicPathLocker locker;
        raft::SynchronizedClosure locked;
        locker.init(root->get(), true, tovrafs::AWLT_NONE, {"", target},
                    [&locked](const base::Status& st) {
                        locked.status() = st;
                        locked.Run();
                    });
        locker.acquire();
        locked.wait();
        if (locked.status().ok()) {
            locker.release();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathLockContention)->Arg(0)->Arg(1)->ThreadRange(1, 16)->UseRealTime();

// 32 zthreads, each running a begin_request/end_request pair for ids of its own.
struct ReplyCacheRun {
    tovrafs::ReplyCache* cache;
    int thread;
    int64_t pairs;
};

void* run_reply_cache_pairs(void* arg) {
    ReplyCacheRun* run = static_cast<ReplyCacheRun*>(arg);
    tovrafs::RequestId id;
    id.mutable_node()->set_ip(0x0100007f);
    id.mutable_node()->set_port(run->thread);
    tovrafs::NsReplyCacheValue answer;
    tovrafs::NsReplyCacheValue result;
    result.mutable_status()->set_errcode(0);
    for (int64_t i = 0; i < run->pairs; ++i) {
        id.set_log_id(uint64_t(i));
        if (run->cache->begin_request(id, false, &answer)) {
            run->cache->end_request(id, false, true, &result);
        }
    }
    return nullptr;
}

void BM_ReplyCacheBeginEnd32Zthreads(benchmark::State& state) {
    static tovrafs::ReplyCache* cache = [] {
        auto* result = new tovrafs::ReplyCache;
        tovrafs::ReplyCache::Options options;
        options.eagain_result.mutable_status()->set_errcode(11);
        options.eagain_result.mutable_status()->set_errmsg("In progress");
        result->init(options);
        return result;
    }();
    const int THREADS = 32;
    const int64_t pairs = state.range(0);
    for (auto _ : state) {
        std::vector<ReplyCacheRun> runs(THREADS);
        std::vector<zthread_t> tids(THREADS);
        for (int t = 0; t < THREADS; ++t) {
            runs[t] = ReplyCacheRun{cache, t, pairs};
            CHECK_EQ(0, zthread_start_background(&tids[t], nullptr, run_reply_cache_pairs, &runs[t]));
        }
        for (int t = 0; t < THREADS; ++t) {
            zthread_join(tids[t], nullptr);
        }
    }
    state.SetItemsProcessed(state.iterations() * THREADS * pairs);
}
BENCHMARK(BM_ReplyCacheBeginEnd32Zthreads)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    logging::SetMinLogLevel(logging::ZLOG_WARNING);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
