#include "testing/cpp/cluster_server_fake.h"

#include <stdlib.h>

namespace tovra {
namespace testing {

namespace {
// The number after "key": in a one-line JSON reply, or -1.
int64_t NumberOf(const std::string& reply, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    const size_t at = reply.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    return strtoll(reply.c_str() + at + key.size(), nullptr, 10);
}
}  // namespace

std::unique_ptr<ClusterServerFake> ClusterServerFake::Start(
    const std::string& kind, std::string* error, const std::vector<std::string>& extra_args) {
    FakeProcess::Options options;
    options.args = {"--kind", kind};
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    std::unique_ptr<FakeProcess> process = FakeProcess::Start("cluster_server.py", options, error);
    if (process == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<ClusterServerFake>(new ClusterServerFake(std::move(process)));
}

std::string ClusterServerFake::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::string ClusterServerFake::Command(const std::string& json) {
    std::string reply;
    if (!_process->Command(json, &reply)) {
        return std::string();
    }
    return reply;
}

bool ClusterServerFake::Ok(const std::string& json) {
    return Command(json).find("\"ok\": true") != std::string::npos;
}

int ClusterServerFake::SeenCount(const std::string& method) {
    const std::string command =
        method.empty() ? std::string("{\"cmd\": \"seen\"}")
                       : "{\"cmd\": \"seen\", \"method\": " + FakeProcess::Quote(method) + "}";
    const std::string reply = Command(command);
    if (reply.find("\"ok\": true") == std::string::npos) {
        return -1;
    }
    int count = 0;
    for (size_t at = reply.find("\"method\": "); at != std::string::npos;
         at = reply.find("\"method\": ", at + 1)) {
        ++count;
    }
    return count;
}

int64_t ClusterServerFake::Stat(const std::string& name) {
    return NumberOf(Command("{\"cmd\": \"stats\"}"), name);
}

bool ClusterServerFake::SetFollower(const std::string& leader_hint) {
    return Ok("{\"cmd\": \"role\", \"leader\": false, \"hint\": " + FakeProcess::Quote(leader_hint) +
              "}");
}

bool ClusterServerFake::SetLeader() { return Ok("{\"cmd\": \"role\", \"leader\": true}"); }

}  // namespace testing
}  // namespace tovra
