// One Raft member in a process of its own, for the multi-process tests: a server on its address, a
// node whose state machine is a map of registers, and a line protocol on stdin/stdout that the test
// drives (one answer line per request line):
//   leader                  -> "leader 1" or "leader 0"
//   kv put <key> <value>    -> "ok" or "err <code>"     (through the log)
//   kv get <key>            -> "ok <value>" or "err <code>"
//   kv cas <key> <old> <new>-> "ok 1|0" or "err <code>"
//   applied                 -> "applied <count> <fingerprint of the applied entries>"
// It ends on "quit" or at the end of its input.
//
// Usage: raft_kv_server <group> <ip:port> <peer,peer,...> <data dir> <election timeout ms>

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <iostream>
#include <string>

#include "base/clock.h"
#include "raft/test/node/node_test_util.h"

int main(int argc, char* argv[]) {
    if (argc != 6) {
        fprintf(stderr, "Usage: %s <group> <ip:port> <peers> <data dir> <election timeout ms>\n",
                argv[0]);
        return 2;
    }
    const std::string group = argv[1];
    raft::PeerId self;
    raft::Configuration conf;
    if (self.parse(argv[2]) != 0 || conf.parse_from(argv[3]) != 0) {
        fprintf(stderr, "bad address or peers\n");
        return 2;
    }
    const std::string dir = argv[4];
    zelno::rpc::Server server;
    if (raft::add_service(&server, self.addr) != 0 || server.Start(self.addr, nullptr) != 0) {
        fprintf(stderr, "cannot serve %s\n", argv[2]);
        return 1;
    }
    raft::testing::RecordingFsm fsm;
    raft::Node node(group, self);
    raft::NodeOptions options;
    options.election_timeout_ms = atoi(argv[5]);
    options.max_clock_drift_ms = options.election_timeout_ms;
    options.fsm = &fsm;
    options.initial_conf = conf;
    options.log_uri = "local://" + dir + "/log";
    options.stable_uri = "local://" + dir + "/stable";
    if (node.init(options) != 0) {
        fprintf(stderr, "cannot start the node\n");
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") {
            break;
        }
        if (line == "leader") {
            std::cout << "leader " << (node.is_leader() ? 1 : 0) << std::endl;
        } else if (line == "applied") {
            std::string all;
            for (const std::string& data : fsm.applied()) {
                all += data;
                all += '\n';
            }
            std::cout << "applied " << fsm.applied_count() << " " << std::hash<std::string>()(all)
                      << std::endl;
        } else if (line.compare(0, 3, "kv ") == 0) {
            raft::testing::KvClosure done;
            base::IOBuf data;
            data.append(line);
            raft::Task task;
            task.data = &data;
            task.done = &done;
            node.apply(task);
            if (done.timed_wait(base::milliseconds_from_now(30000)) != 0) {
                // The closure may still run: it must outlive that.
                fprintf(stderr, "a proposal did not end within 30 s\n");
                _exit(3);
            }
            if (done.status().ok()) {
                std::cout << "ok " << done.output << std::endl;
            } else {
                std::cout << "err " << done.status().error_code() << std::endl;
            }
        } else {
            std::cout << "err unknown" << std::endl;
        }
    }
    node.shutdown(nullptr);
    node.join();
    server.Stop(0);
    server.Join();
    return 0;
}
