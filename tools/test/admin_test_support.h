// The fixture of the command tests: a fake master (testing/fakes/cluster_server.py, which serves
// every administration method over HTTP/JSON and parses each request strictly) on loopback, the
// tool's flags restored after each test, and helpers that run one command with its output
// captured and read back the JSON body a method received.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <google/protobuf/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/cpp/cluster_server_fake.h"
#include "tools/master_client.h"

namespace tovrafs {

struct CommandOutcome {
    int rc = -1;
    std::string out;  // standard output
    std::string err;  // standard error (log lines included)
};

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Sets a flag of the tool for this test (restored afterwards).
    void Flag(const char* name, const std::string& value);
    // Runs one command with stdout and stderr captured.
    CommandOutcome Run(const std::function<int(MasterClient*)>& command);
    CommandOutcome Run(int (MasterClient::*command)()) {
        return Run([command](MasterClient* client) { return (client->*command)(); });
    }
    // Scripts the fake's answer to method: the fields of the response as JSON.
    void Reply(const std::string& method, const std::string& fields_json);
    // The JSON bodies method received over HTTP, oldest first.
    std::vector<std::string> Bodies(const std::string& method);
    // Parses the last body of method into *request (strictly); false when there is none.
    bool LastRequest(const std::string& method, google::protobuf::Message* request);

    gflags::FlagSaver _flag_saver;
    std::unique_ptr<tovra::testing::ClusterServerFake> _master;
    MasterClient _client;
};

}  // namespace tovrafs
