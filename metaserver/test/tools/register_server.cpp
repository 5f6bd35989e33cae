// A register service over the metadata server's key-value store, for the multi-process tests:
// one metadata-server member (MetaServer with one table, "register") driven through stdin and
// stdout, with the arguments and line protocol of the Raft tests' member process, so that their
// process driver and network lab serve here too:
//   leader              -> "leader 1" or "leader 0" (the store's is_leader)
//   kv put <key> <value> -> "ok " or "err <code>" ("err notleader", not written, off the leader)
//   kv get <key>        -> "ok <value>" ("ok " when absent), read on the leader while it is
//                          leader before and after the read; "err notleader" otherwise
//   applied             -> "applied <index> <applied entries> <skipped entries> <snapshots
//                          loaded>"
//   snapshot            -> "ok" or "err <code>"
//   dbpath              -> "dbpath <folder of the live database>"
// A line may start with "#<tag> "; its answer then starts with the tag, and puts are answered
// when they end, so that many can be in flight. It ends at the end of its input.
//
// Usage: metaserver_register_server <group> <ip:port> <peers> <dir> <election timeout ms> [lease]
// TOVRA_METASERVER_SNAPSHOT_INTERVAL_S in the environment sets the snapshot interval.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "metaserver/meta_server.h"
#include "metaserver/raft_replica.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "raft/configuration.h"
#include "raft/util.h"

namespace {

const char kTable[] = "register";

std::mutex g_output_mutex;

void answer(const std::string& tag, const std::string& line) {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    std::cout << tag << line << std::endl;
}

std::string outcome(const base::Status& status) {
    return status.ok() ? "ok " : "err " + std::to_string(status.error_code());
}

class PutDone : public raft::Closure {
public:
    explicit PutDone(std::string tag) : _tag(std::move(tag)) {}
    void Run() override {
        answer(_tag, outcome(status()));
        delete this;
    }
    // Kept until the write ends, as the store's contract asks.
    std::unique_ptr<tovrafs::KVStorageWriteBatch> batch;

private:
    std::string _tag;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 6) {
        fprintf(stderr, "Usage: %s <group> <ip:port> <peers> <dir> <election timeout ms> [lease]\n",
                argv[0]);
        return 2;
    }
    tovrafs::MetaServerOptions options;
    raft::PeerId self;
    raft::Configuration conf;
    if (self.parse(argv[2]) != 0 || conf.parse_from(argv[3]) != 0) {
        fprintf(stderr, "bad address or peers\n");
        return 2;
    }
    options.listen_addr = self.addr;
    options.replica_index = self.idx;
    conf.list_peers(&options.initial_peers);
    options.data_dir = argv[4];
    options.group = "register";
    options.tables = {kTable};
    FLAGS_tovrafs_raft_election_timeout_ms = atoi(argv[5]);
    if (const char* interval = getenv("TOVRA_METASERVER_SNAPSHOT_INTERVAL_S")) {
        FLAGS_tovrafs_raft_snapshot_interval_s = atoi(interval);
    }
    tovrafs::MetaServer server;
    const base::Status started = server.start(options);
    if (!started.ok()) {
        fprintf(stderr, "cannot start: %s\n", started.error_cstr());
        return 1;
    }
    tovrafs::RocksDBKVStorage* const store = server.kv_storage();

    std::string line;
    while (std::getline(std::cin, line)) {
        std::string tag;
        if (!line.empty() && line[0] == '#') {
            const size_t space = line.find(' ');
            tag = line.substr(0, space == std::string::npos ? line.size() : space + 1);
            line.erase(0, tag.size());
            if (tag.back() != ' ') {
                tag += ' ';
            }
        }
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "leader") {
            answer(tag, std::string("leader ") + (store->is_leader() ? "1" : "0"));
        } else if (word == "applied") {
            answer(tag, "applied " + std::to_string(store->applied_index()) + " " +
                            std::to_string(store->applied_entry_count()) + " " +
                            std::to_string(store->skipped_entry_count()) + " " +
                            std::to_string(store->loaded_snapshot_count()));
        } else if (word == "dbpath") {
            answer(tag, "dbpath " + store->database_path());
        } else if (word == "snapshot") {
            raft::SynchronizedClosure done;
            server.replica()->snapshot(&done);
            done.wait();
            answer(tag, done.status().ok() ? "ok" : outcome(done.status()));
        } else if (word == "kv") {
            std::string op, key, value;
            in >> op >> key >> value;
            if (!store->is_leader()) {
                answer(tag, "err notleader");
                continue;
            }
            if (op == "get") {
                base::IOBuf read;
                const base::Status status = store->get(kTable, key, &read);
                if (!store->is_leader()) {
                    answer(tag, "err notleader");
                } else if (status.ok() || status.error_code() == ENOENT) {
                    answer(tag, "ok " + read.to_string());
                } else {
                    answer(tag, outcome(status));
                }
            } else if (op == "put") {
                PutDone* done = new PutDone(tag);
                done->batch.reset(store->new_batch());
                base::IOBuf data;
                data.append(value);
                done->batch->put(kTable, key, data);
                done->batch->set_token(server.replica()->term());
                store->write(done->batch.get(), done);
            } else {
                answer(tag, "err unknown");
            }
        } else {
            answer(tag, "err unknown");
        }
    }
    server.stop();
    return 0;
}
