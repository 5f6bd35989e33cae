// Deletes per second and their latency on a namespace replicated by three members in this process
// (RocksDB stores on loopback Raft): one-change deletes of special files, and delete-file jobs
// (two changes around an object-store step that answers at once). Callers run in parallel, each
// deleting its own entries; the figures are counters, nothing is asserted.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "metaserver/namespace.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "metaserver/settings.h"
#include "metaserver/test/namespace_delete_test_util.h"
#include "metaserver/test/replica_test_util.h"

namespace {

using namespace tovrafs;
using namespace tovrafs::testing;
using namespace tovrafs::testing::deletes;
using Clock = std::chrono::steady_clock;

const uint64_t DIR_INODE = 2;
const int ENTRIES_PER_CALLER = 500;

// Three members with a store and a capture each; never freed (a Raft node may call its machine
// after the member is gone, and the process ends after the run).
struct Trio {
    Trio() {
        std::vector<raft::PeerId> peers;
        for (int i = 0; i < 3; ++i) {
            folders.emplace_back(new TempFolder);
            base::EndPoint addr;
            CHECK_EQ(0, base::str2endpoint("127.0.0.1", pick_free_port(), &addr));
            peers.emplace_back(addr, 0);
        }
        for (int i = 0; i < 3; ++i) {
            members.push_back(new LocalMember(folders[i]->path() + "/raft", "delete_bench",
                                              peers[i].addr.port));
            captures.push_back(new AppliedChanges);
            stores.push_back(new RocksDBKVStorage);
            KVStorageOptions options;
            options.path = folders[i]->path() + "/kv";
            options.tables = metaserver_tables();
            options.replica = members[i]->replica();
            options.change_capture = captures[i];
            CHECK(stores[i]->init(options).ok());
        }
        for (int i = 0; i < 3; ++i) {
            RaftReplicaOptions replica_options;
            replica_options.rg_id = "delete_bench";
            replica_options.initial_peers = peers;
            replica_options.raft_dir = folders[i]->path() + "/raft";
            replica_options.listen_addr = peers[i].addr;
            CHECK(members[i]->replica()->start(replica_options).ok());
        }
    }
    int leader() {
        int found = -1;
        wait_until(
            [&] {
                for (int i = 0; i < 3; ++i) {
                    if (stores[i]->is_leader()) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            30000);
        return found;
    }

    std::vector<std::unique_ptr<TempFolder>> folders;
    std::vector<LocalMember*> members;
    std::vector<AppliedChanges*> captures;
    std::vector<RocksDBKVStorage*> stores;
};

// One namespace of a fresh id on every member, the leader's leading; closed by the destructor.
struct ReplicatedNamespace {
    explicit ReplicatedNamespace(Trio* trio) : trio(trio) {
        static uint64_t next_nsid = 10;
        nsid = next_nsid++;
        for (int i = 0; i < 3; ++i) {
            namespaces.emplace_back(new Namespace(nsid, ROOT, false, trio->stores[i], nullptr));
            trio->captures[i]->add(namespaces[i].get());
        }
    }
    ~ReplicatedNamespace() {
        for (int i = 0; i < 3; ++i) {
            namespaces[i]->stop();
            namespaces[i]->join();
            trio->captures[i]->remove(nsid);
        }
    }
    Trio* trio;
    uint64_t nsid = 0;
    std::vector<scoped_refptr<Namespace>> namespaces;
};

// Writes callers × ENTRIES_PER_CALLER files of mode under /d through the leader (a thousand per
// batch), waits until every member holds them, and loads the namespaces.
bool fill(Trio* trio, ReplicatedNamespace* replicated_ns, int leader, int callers,
          uint32_t mode) {
    const uint64_t NSID = replicated_ns->nsid;
    KVStorage* store = trio->stores[leader];
    write_entry(store, DIRECTORY_ENTRY_TABLE, NSID, ROOT, "", entry_attr(ROOT, S_IFDIR | 0755, 0));
    write_entry(store, DIRECTORY_ENTRY_TABLE, NSID, ROOT, "d",
                entry_attr(DIR_INODE, S_IFDIR | 0755, 0));
    const int total = callers * ENTRIES_PER_CALLER;
    for (int first = 0; first < total; first += 1000) {
        std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
        for (int n = first; n < std::min(total, first + 1000); ++n) {
            base::IOBuf value;
            const InodeAttr attr = entry_attr(1000 + n, mode, 0);
            CHECK(serialize_message_to_iobuf(&attr, &value, nullptr));
            batch->put(FILE_ENTRY_TABLE,
                       Namespace::generate_entry_key(NSID, DIR_INODE, "f" + std::to_string(n)),
                       value);
        }
        if (!write_and_wait(store, batch.get()).ok()) {
            return false;
        }
    }
    const std::string last =
        Namespace::generate_entry_key(NSID, DIR_INODE, "f" + std::to_string(total - 1));
    const bool replicated = wait_until(
        [&] {
            for (RocksDBKVStorage* member_store : trio->stores) {
                base::IOBuf value;
                if (!member_store->get(FILE_ENTRY_TABLE, last, &value).ok()) {
                    return false;
                }
            }
            return true;
        },
        30000);
    if (!replicated) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (replicated_ns->namespaces[i]->on_load(trio->stores[i]) != 0) {
            return false;
        }
    }
    replicated_ns->namespaces[leader]->on_leader_start(trio->members[leader]->replica()->term());
    return true;
}

// Arg 0: special files, one change each. Arg 1: regular files, a delete-file job each.
void BM_ReplicatedDelete(benchmark::State& state) {
    const bool is_job = state.range(0) != 0;
    const int callers = static_cast<int>(state.range(1));
    ObjectStoreSteps steps;
    steps.install();
    static Trio* trio = new Trio;
    const int leader = trio->leader();
    if (leader < 0) {
        state.SkipWithError("no leader within 30 s");
        steps.uninstall();
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ReplicatedNamespace replicated_ns(trio);
        Namespace* ns = replicated_ns.namespaces[leader].get();
        const uint32_t mode = is_job ? S_IFREG | 0644 : S_IFIFO | 0644;
        if (!fill(trio, &replicated_ns, leader, callers, mode)) {
            state.SkipWithError("cannot fill the namespace");
            break;
        }
        state.ResumeTiming();
        std::mutex mutex;
        std::vector<double> latencies_ms;
        int errors = 0;
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                std::vector<double> mine;
                int failed = 0;
                for (int k = 0; k < ENTRIES_PER_CALLER; ++k) {
                    const std::string path =
                        "/d/f" + std::to_string(c * ENTRIES_PER_CALLER + k);
                    const Clock::time_point begin = Clock::now();
                    if (delete_path(ns, path, nullptr) != "0") {
                        ++failed;
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                }
                std::lock_guard<std::mutex> lock(mutex);
                latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
                errors += failed;
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::sort(latencies_ms.begin(), latencies_ms.end());
        state.counters["deletes_per_s"] = latencies_ms.size() / seconds;
        state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
        state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
        state.counters["errors"] = errors;
        for (AppliedChanges* capture : trio->captures) {
            capture->take_ops(replicated_ns.nsid);  // the records of the run are not needed
        }
    }
    steps.take_journal();
    steps.uninstall();
}

BENCHMARK(BM_ReplicatedDelete)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->ArgNames({"job", "callers"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
