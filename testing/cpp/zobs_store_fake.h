// ZobsStoreFake: the fake zobs object store (testing/fakes/zobs_store.py) run for a test, with its
// commands: faults to inject, the requests it saw, a dump of its state.
//
// The store listens on 127.0.0.1 and checks every request's "zce-auth-v1" signature against the
// keys it was started with. See zobs_store.py for the operations, the faults and the JSON the
// commands answer with.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/cpp/fake_process.h"

namespace tovra {
namespace testing {

// One scripted fault; the empty texts match any request.
struct ZobsFault {
    std::string op;      // "put_object", "append_object", "complete_multipart", ...
    std::string method;  // "GET", "PUT", ...
    std::string key;     // the object key, exactly
    // "error", "error_after_apply", "reset", "reset_after_apply", "delay", "copy_error_body".
    std::string action = "error";
    int status = 503;
    std::string code = "ServiceUnavailable";
    int delay_ms = 0;
    int times = 1;  // -1: always
};

class ZobsStoreFake {
public:
    struct Options {
        std::string access_key = "test-ak";
        std::string secret_key = "test-sk";
        std::string sts_token;  // empty: permanent keys
        std::vector<std::string> buckets = {"bucket"};
        // Every part of a completed upload but the last must be at least this long.
        int64_t min_part_size = 5 * 1024 * 1024;
    };

    // Null with *error set when the store cannot be started.
    static std::unique_ptr<ZobsStoreFake> Start(const Options& options, std::string* error);

    int port() const { return _process->port(); }
    // "127.0.0.1:<port>", an endpoint for the SDK's options.
    std::string endpoint() const;

    // Each command returns false when the store did not acknowledge it.
    bool AddFault(const ZobsFault& fault);
    bool ClearFaults();
    bool ClearRequests();
    // The raw JSON replies: {"ok": true, "requests": [...]} and {"ok": true, "state": {...}};
    // empty when the store did not answer.
    std::string Requests();
    std::string State();
    // Any command line; the store's one-line reply in *reply.
    bool Command(const std::string& line, std::string* reply);

    // A JSON string literal for text (quotes and escapes included).
    static std::string Quote(const std::string& text);

private:
    explicit ZobsStoreFake(std::unique_ptr<FakeProcess> process) : _process(std::move(process)) {}
    bool Acknowledged(const std::string& line);

    std::unique_ptr<FakeProcess> _process;
};

}  // namespace testing
}  // namespace tovra
