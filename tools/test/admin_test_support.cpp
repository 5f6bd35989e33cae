#include "tools/test/admin_test_support.h"

#include <algorithm>

#include <rapidjson/document.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "common/config.h"
#include "tools/utils.h"

namespace tovrafs {

void AdminTest::SetUp() {
    std::string error;
    _master = tovra::testing::ClusterServerFake::Start("master", &error);
    ASSERT_TRUE(_master != nullptr) << error;
    Flag("master_node", _master->address());
    base::EndPoint local;
    base::str2endpoint("127.0.0.1:4242", &local);
    set_local_addr(local);
}

void AdminTest::Flag(const char* name, const std::string& value) {
    ASSERT_FALSE(gflags::SetCommandLineOption(name, value.c_str()).empty()) << name;
}

CommandOutcome AdminTest::Run(const std::function<int(MasterClient*)>& command) {
    CommandOutcome outcome;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    outcome.rc = command(&_client);
    fflush(stdout);
    fflush(stderr);
    outcome.err = ::testing::internal::GetCapturedStderr();
    outcome.out = ::testing::internal::GetCapturedStdout();
    return outcome;
}

void AdminTest::Reply(const std::string& method, const std::string& fields_json) {
    // The fake reads one command per line.
    std::string fields = fields_json;
    std::replace(fields.begin(), fields.end(), '\n', ' ');
    ASSERT_TRUE(_master->Ok("{\"cmd\": \"set_reply\", \"method\": \"" + method +
                            "\", \"fields\": " + fields + "}"))
        << method;
}

std::vector<std::string> AdminTest::Bodies(const std::string& method) {
    std::vector<std::string> bodies;
    rapidjson::Document reply;
    reply.Parse(_master->Command("{\"cmd\": \"requests\"}").c_str());
    if (reply.HasParseError() || !reply.HasMember("requests")) {
        ADD_FAILURE() << "no request record";
        return bodies;
    }
    for (const auto& request : reply["requests"].GetArray()) {
        if (request.HasMember("http_body") && request["method"].IsString() &&
            method == request["method"].GetString()) {
            bodies.push_back(request["http_body"].GetString());
        }
    }
    return bodies;
}

bool AdminTest::LastRequest(const std::string& method, google::protobuf::Message* request) {
    const std::vector<std::string> bodies = Bodies(method);
    if (bodies.empty()) {
        return false;
    }
    base::IOBuf json;
    json.append(bodies.back());
    request->Clear();
    return json2pb(json, request);
}

}  // namespace tovrafs
