// One Raft member in a process of its own, for the multi-process tests: a server on its address
// (behind a fault injector of its own, at the service entry), a node whose state machine is a map of
// registers, and a line protocol on stdin/stdout that the test drives (one answer line per request
// line):
//   leader                  -> "leader 1" or "leader 0"
//   kv put <key> <value>    -> "ok" or "err <code>"     (through the log; "err notleader", not
//                                                        proposed, on a member that does not lead)
//   kv get <key>            -> "ok <value>" or "err <code>" (from the state under a valid leader
//                                                        lease when leases are on, else the log)
//   kv cas <key> <old> <new>-> "ok 1|0" or "err <code>"
//   applied                 -> "applied <count> <fingerprint of the applied entries>"
//   entries <from> <count>  -> "entries <data>|<data>|..." (applied entries from position <from>)
//   faults <drop per mille> <max delay ms>
//                           -> "ok": requests reaching this member are dropped or delayed
// A request line may start with "#<tag> ": its answer then starts with the same tag, and a kv
// request is answered whenever it ends, so that many can be in flight at once. Answers are whole
// lines, never interleaved. It ends on "quit" or at the end of its input.
//
// Usage: raft_kv_server <group> <ip:port> <peer,peer,...> <data dir> <election timeout ms> [lease]

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "raft/node_manager.h"
#include "raft/test/node/node_test_util.h"

namespace {

std::mutex g_output_mutex;

void answer(const std::string& tag, const std::string& line) {
    std::lock_guard<std::mutex> lck(g_output_mutex);
    std::cout << tag << line << std::endl;
}

std::string outcome(const raft::testing::KvClosure& done) {
    return done.status().ok() ? "ok " + done.output
                              : "err " + std::to_string(done.status().error_code());
}

// The closure of a tagged request: answers when the proposal ends, then frees itself.
class AsyncKvClosure : public raft::testing::KvClosure {
public:
    explicit AsyncKvClosure(std::string tag) : _tag(std::move(tag)) {}
    void Run() override {
        answer(_tag, outcome(*this));
        delete this;
    }

private:
    const std::string _tag;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "lease")) {
        fprintf(stderr,
                "Usage: %s <group> <ip:port> <peers> <data dir> <election timeout ms> [lease]\n",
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
    const bool leases = argc == 7;
    raft::FLAGS_raft_enable_leader_lease = leases;
    raft::testing::FaultInjector injector;
    zelno::rpc::Server server;
    if (raft::NodeManager::GetInstance()->add_service(
            &server, self.addr, new raft::testing::FaultInjectingRaftService(self.addr, &injector)) !=
            0 ||
        server.Start(self.addr, nullptr) != 0) {
        fprintf(stderr, "cannot serve %s\n", argv[2]);
        return 1;
    }
    raft::global_init_once_or_die();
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
        std::string tag;
        if (!line.empty() && line[0] == '#') {
            const size_t space = line.find(' ');
            tag = line.substr(0, space == std::string::npos ? line.size() : space + 1);
            line.erase(0, tag.size());
            if (tag.back() != ' ') {
                tag += ' ';
            }
        }
        if (line == "quit") {
            break;
        }
        if (line == "leader") {
            answer(tag, std::string("leader ") + (node.is_leader() ? "1" : "0"));
        } else if (line == "applied") {
            // The count and the fingerprint of one copy: entries keep being applied meanwhile.
            const std::vector<std::string> applied = fsm.applied();
            std::string all;
            for (const std::string& data : applied) {
                all += data;
                all += '\n';
            }
            answer(tag, "applied " + std::to_string(applied.size()) + " " +
                            std::to_string(std::hash<std::string>()(all)));
        } else if (line.compare(0, 8, "entries ") == 0) {
            std::istringstream in(line.substr(8));
            size_t from = 0;
            size_t count = 0;
            in >> from >> count;
            const std::vector<std::string> applied = fsm.applied();
            std::string out = "entries";
            for (size_t i = from; i < applied.size() && i < from + count; ++i) {
                out += (i == from ? " " : "|") + applied[i];
            }
            answer(tag, out);
        } else if (line.compare(0, 7, "faults ") == 0) {
            std::istringstream in(line.substr(7));
            int drop_per_mille = 0;
            int max_delay_ms = 0;
            in >> drop_per_mille >> max_delay_ms;
            injector.set_drop_per_mille(drop_per_mille);
            injector.set_max_delay_ms(max_delay_ms);
            answer(tag, "ok");
        } else if (line.compare(0, 3, "kv ") == 0) {
            std::string value;
            if (leases && line.compare(0, 7, "kv get ") == 0 &&
                raft::testing::lease_read(&node, &fsm, line.substr(7), &value)) {
                answer(tag, "ok " + value);
                continue;
            }
            if (!node.is_leader()) {
                // Not proposed at all: the client knows the command has no effect.
                answer(tag, "err notleader");
                continue;
            }
            base::IOBuf data;
            data.append(line);
            raft::Task task;
            task.data = &data;
            if (!tag.empty()) {
                task.done = new AsyncKvClosure(tag);
                node.apply(task);
                continue;
            }
            raft::testing::KvClosure done;
            task.done = &done;
            node.apply(task);
            if (done.timed_wait(base::milliseconds_from_now(30000)) != 0) {
                // The closure may still run: it must outlive that.
                fprintf(stderr, "a proposal did not end within 30 s\n");
                _exit(3);
            }
            answer(tag, outcome(done));
        } else {
            answer(tag, "err unknown");
        }
    }
    node.shutdown(nullptr);
    node.join();
    server.Stop(0);
    server.Join();
    return 0;
}
