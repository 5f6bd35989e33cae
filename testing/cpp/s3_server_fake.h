// S3ServerFake: an S3-compatible server (testing/fakes/s3_server.js over s3rver) run for a test on
// loopback, in a temporary data directory of its own that is removed when the fake ends.
//
// The server checks every request's AWS Signature Version 4 against the keys it was started
// with, records the requests it saw and takes scripted faults. It needs node and the npm packages
// of testing/ (scripts/install-deps.sh installs both): tests call Available() first and skip with
// its reason when they are missing. Start the fake from the test's own thread (it dies with the
// thread that started it).

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/cpp/fake_process.h"

namespace tovra {
namespace testing {

class S3ServerFake {
public:
    struct Options {
        std::string access_key = "test-ak";
        std::string secret_key = "test-sk";
        std::vector<std::string> buckets = {"bucket"};
        // PEM files; when both are given the server speaks HTTPS only.
        std::string tls_key_file;
        std::string tls_cert_file;
    };

    // False with *reason set when node or s3rver is not installed.
    static bool Available(std::string* reason);
    // Null with *error set when the server cannot be started.
    static std::unique_ptr<S3ServerFake> Start(const Options& options, std::string* error);
    ~S3ServerFake();

    int port() const { return _process->port(); }
    // "http://127.0.0.1:<port>" (or "https://" with TLS).
    std::string endpoint() const;

    // Replies status with error code for the next times requests (-1: all) of method on key
    // (empty: any), after delay_ms; status 0 only delays.
    bool AddFault(const std::string& method, const std::string& key, int status,
                  const std::string& code, int times, int delay_ms = 0);
    bool ClearFaults();
    bool ClearRequests();
    // {"ok":true,"requests":[{"method","bucket","key","query","status"},...]}; empty when the
    // server did not answer.
    std::string Requests();

private:
    S3ServerFake(std::unique_ptr<FakeProcess> process, const std::string& directory, bool is_tls)
        : _process(std::move(process)), _directory(directory), _is_tls(is_tls) {}
    bool Acknowledged(const std::string& line);

    std::unique_ptr<FakeProcess> _process;
    std::string _directory;
    bool _is_tls;
};

}  // namespace testing
}  // namespace tovra
