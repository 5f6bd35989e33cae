// One Raft member that keeps snapshots, in a process of its own, for the tests that kill a member
// in the middle of a snapshot install. Its state machine is SnapshotFsm (test/snapshot); a line
// protocol on stdin/stdout drives it, one answer line per request line:
//   leader                 -> "leader 1" or "leader 0"
//   put <first> <count> <size>
//                          -> "ok" once entries "<i>:" padded to <size> bytes, i from <first>,
//                             are applied, "err <code>" otherwise (on the leader only)
//   applied                -> "applied <count> <last applied index>"
//   snapshot               -> "ok" or "err <code>"
// It ends on "quit" or at the end of its input. Flags (--raft_*) come before the arguments.
//
// Usage: raft_snapshot_server [flags] <group> <ip:port> <peer,peer,...> <data dir>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "raft/node_manager.h"
#include "raft/test/snapshot/snapshot_test_util.h"
#include "raft/util.h"

namespace {

// Counts the proposals of one put that are still in flight.
class PutDone : public raft::Closure {
public:
    PutDone(std::atomic<int>* in_flight, std::atomic<int>* error)
        : _in_flight(in_flight), _error(error) {}
    void Run() override {
        if (!status().ok()) {
            _error->store(status().error_code());
        }
        _in_flight->fetch_sub(1);
        delete this;
    }

private:
    std::atomic<int>* _in_flight;
    std::atomic<int>* _error;
};

bool wait_for(const std::function<bool()>& pred, int timeout_ms) {
    const int64_t deadline = base::gettimeofday_ms() + timeout_ms;
    while (!pred()) {
        if (base::gettimeofday_ms() > deadline) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    if (argc != 5) {
        fprintf(stderr, "Usage: %s [flags] <group> <ip:port> <peers> <data dir>\n", argv[0]);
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
    raft::testing::SnapshotFsm fsm;
    raft::Node node(group, self);
    raft::NodeOptions options;
    options.election_timeout_ms = 300;
    options.max_clock_drift_ms = 300;
    options.fsm = &fsm;
    options.initial_conf = conf;
    options.log_uri = "local://" + dir + "/log";
    options.stable_uri = "local://" + dir + "/stable";
    options.snapshot_uri = "local://" + dir + "/snapshot";
    options.snapshot_interval_s = 0;
    if (node.init(options) != 0) {
        fprintf(stderr, "cannot start the node\n");
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") {
            break;
        }
        if (command == "leader") {
            std::cout << "leader " << (node.is_leader() ? 1 : 0) << std::endl;
        } else if (command == "applied") {
            std::cout << "applied " << fsm.applied().size() << " " << fsm.last_applied_index()
                      << std::endl;
        } else if (command == "snapshot") {
            raft::SynchronizedClosure done;
            node.snapshot(&done);
            done.wait();
            std::cout << (done.status().ok() ? std::string("ok")
                                             : "err " + std::to_string(done.status().error_code()))
                      << std::endl;
        } else if (command == "put") {
            int first = 0;
            int count = 0;
            size_t size = 0;
            in >> first >> count >> size;
            std::atomic<int> in_flight{0};
            std::atomic<int> error{0};
            for (int i = first; i < first + count && error.load() == 0; ++i) {
                if (!wait_for([&] { return in_flight.load() < 128; }, 30000)) {
                    error = ETIMEDOUT;
                    break;
                }
                std::string data = std::to_string(i) + ":";
                data.resize(std::max(size, data.size()), char('a' + i % 26));
                base::IOBuf buf;
                buf.append(data);
                raft::Task task;
                task.data = &buf;
                task.done = new PutDone(&in_flight, &error);
                in_flight.fetch_add(1);
                node.apply(task);
            }
            if (!wait_for([&] { return in_flight.load() == 0; }, 60000)) {
                // The closures still point at this frame: leave without unwinding it.
                fprintf(stderr, "proposals did not end within 60 s\n");
                _exit(3);
            }
            std::cout << (error.load() == 0 ? std::string("ok")
                                            : "err " + std::to_string(error.load()))
                      << std::endl;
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
