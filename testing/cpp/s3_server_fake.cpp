#include "testing/cpp/s3_server_fake.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#ifndef TOVRA_TESTING_NODE
#define TOVRA_TESTING_NODE ""
#endif

namespace tovra {
namespace testing {

namespace {

std::string s3rver_package() {
    return FakeProcess::FakesDirectory() + "/../node_modules/s3rver/package.json";
}

}  // namespace

bool S3ServerFake::Available(std::string* reason) {
    if (std::string(TOVRA_TESTING_NODE).empty() || access(TOVRA_TESTING_NODE, X_OK) != 0) {
        *reason = "node is not installed (scripts/install-deps.sh installs it)";
        return false;
    }
    if (access(s3rver_package().c_str(), R_OK) != 0) {
        *reason = "s3rver is not installed in testing/node_modules (scripts/install-deps.sh)";
        return false;
    }
    return true;
}

std::unique_ptr<S3ServerFake> S3ServerFake::Start(const Options& options, std::string* error) {
    if (!Available(error)) {
        return nullptr;
    }
    char directory[] = "/tmp/tovra-s3-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        *error = "cannot make a data directory";
        return nullptr;
    }
    FakeProcess::Options process_options;
    process_options.interpreter = TOVRA_TESTING_NODE;
    // s3rver makes its listing continuation tokens with DES, which the OpenSSL 3 of current node
    // releases only offers through its legacy provider.
    process_options.environment = {"NODE_OPTIONS=--openssl-legacy-provider"};
    process_options.args = {"--directory",      directory,      "--access-key",
                            options.access_key, "--secret-key", options.secret_key};
    for (const std::string& bucket : options.buckets) {
        process_options.args.push_back("--bucket");
        process_options.args.push_back(bucket);
    }
    const bool is_tls = !options.tls_key_file.empty() && !options.tls_cert_file.empty();
    if (is_tls) {
        process_options.args.insert(
            process_options.args.end(),
            {"--tls-key", options.tls_key_file, "--tls-cert", options.tls_cert_file});
    }
    std::unique_ptr<FakeProcess> process =
        FakeProcess::Start("s3_server.js", process_options, error);
    if (process == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        return nullptr;
    }
    return std::unique_ptr<S3ServerFake>(new S3ServerFake(std::move(process), directory, is_tls));
}

S3ServerFake::~S3ServerFake() {
    _process->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(_directory, ignored);
}

std::string S3ServerFake::endpoint() const {
    return std::string(_is_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

bool S3ServerFake::Acknowledged(const std::string& line) {
    std::string reply;
    return _process->Command(line, &reply) && reply.find("\"ok\":true") != std::string::npos;
}

bool S3ServerFake::AddFault(const std::string& method, const std::string& key, int status,
                            const std::string& code, int times, int delay_ms) {
    std::string line = "{\"cmd\": \"fault\", \"status\": " + std::to_string(status) +
                       ", \"code\": " + FakeProcess::Quote(code) +
                       ", \"times\": " + std::to_string(times) +
                       ", \"delay_ms\": " + std::to_string(delay_ms);
    if (!method.empty()) {
        line += ", \"method\": " + FakeProcess::Quote(method);
    }
    if (!key.empty()) {
        line += ", \"key\": " + FakeProcess::Quote(key);
    }
    return Acknowledged(line + "}");
}

bool S3ServerFake::ClearFaults() { return Acknowledged("{\"cmd\": \"clear_faults\"}"); }

bool S3ServerFake::ClearRequests() { return Acknowledged("{\"cmd\": \"clear_requests\"}"); }

std::string S3ServerFake::Requests() {
    std::string reply;
    return _process->Command("{\"cmd\": \"requests\"}", &reply) ? reply : std::string();
}

}  // namespace testing
}  // namespace tovra
