// ClusterServerFake: one fake cluster server (testing/fakes/cluster_server.py) run from a C++ test:
// a master, a metadata server, a data server or a metrics agent on a loopback port, scripted
// through JSON commands (roles and leader hints, scripted statuses and delays, pools, block groups,
// namespaces, objects) and asked what requests it saw. See the script's top for every command.
//
//   auto master = ClusterServerFake::Start("master", &error);
//   master->Command(R"({"cmd": "set_pool", "bg_num": 8})");
//   master->Command(R"({"cmd": "script", "method": "query_bg", "errcode": 100001, "times": 1})");
//   EXPECT_EQ(1, master->SeenCount("query_bg"));
//
// Used by one thread at a time; stopped (bounded) by its destructor.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/cpp/fake_process.h"

namespace tovra {
namespace testing {

class ClusterServerFake {
public:
    // kind: "master", "metadata", "data" or "metrics". Null with *error set on failure.
    // extra_args go to the script after the kind ("--host", "127.0.1.1" for example).
    static std::unique_ptr<ClusterServerFake> Start(
        const std::string& kind, std::string* error,
        const std::vector<std::string>& extra_args = std::vector<std::string>());

    int port() const { return _process->port(); }
    // "127.0.0.1:<port>".
    std::string address() const;

    // Sends one JSON command; its one-line JSON reply, or "" when the fake did not answer.
    std::string Command(const std::string& json);
    // True when the reply of the command holds "ok": true.
    bool Ok(const std::string& json);

    // How many requests of method (all methods for "") the fake has seen; -1 on failure.
    int SeenCount(const std::string& method = std::string());
    // A number of the "stats" reply ("accepted", "open", "requests"); -1 on failure.
    int64_t Stat(const std::string& name);

    // Makes the fake a follower hinting at leader ("" for no hint), or the leader.
    bool SetFollower(const std::string& leader_hint);
    bool SetLeader();

private:
    explicit ClusterServerFake(std::unique_ptr<FakeProcess> process)
        : _process(std::move(process)) {}
    std::unique_ptr<FakeProcess> _process;
};

}  // namespace testing
}  // namespace tovra
