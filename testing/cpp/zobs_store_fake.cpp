#include "testing/cpp/zobs_store_fake.h"

namespace tovra {
namespace testing {

std::unique_ptr<ZobsStoreFake> ZobsStoreFake::Start(const Options& options, std::string* error) {
    FakeProcess::Options process_options;
    process_options.args = {"--access-key", options.access_key, "--secret-key",
                            options.secret_key, "--min-part-size",
                            std::to_string(options.min_part_size)};
    if (!options.sts_token.empty()) {
        process_options.args.push_back("--sts-token");
        process_options.args.push_back(options.sts_token);
    }
    for (const std::string& bucket : options.buckets) {
        process_options.args.push_back("--bucket");
        process_options.args.push_back(bucket);
    }
    std::unique_ptr<FakeProcess> process =
        FakeProcess::Start("zobs_store.py", process_options, error);
    if (process == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<ZobsStoreFake>(new ZobsStoreFake(std::move(process)));
}

std::string ZobsStoreFake::endpoint() const { return "127.0.0.1:" + std::to_string(port()); }

std::string ZobsStoreFake::Quote(const std::string& text) { return FakeProcess::Quote(text); }

bool ZobsStoreFake::Command(const std::string& line, std::string* reply) {
    return _process->Command(line, reply);
}

bool ZobsStoreFake::Acknowledged(const std::string& line) {
    std::string reply;
    return Command(line, &reply) && reply.find("\"ok\": true") != std::string::npos;
}

bool ZobsStoreFake::AddFault(const ZobsFault& fault) {
    std::string line = "{\"cmd\": \"fault\", \"op\": " + Quote(fault.op) +
                       ", \"method\": " + Quote(fault.method) + ", \"key\": " + Quote(fault.key) +
                       ", \"action\": " + Quote(fault.action) +
                       ", \"status\": " + std::to_string(fault.status) +
                       ", \"code\": " + Quote(fault.code) +
                       ", \"delay_ms\": " + std::to_string(fault.delay_ms) +
                       ", \"times\": " + std::to_string(fault.times) + "}";
    return Acknowledged(line);
}

bool ZobsStoreFake::ClearFaults() { return Acknowledged("{\"cmd\": \"clear_faults\"}"); }

bool ZobsStoreFake::ClearRequests() { return Acknowledged("{\"cmd\": \"clear_requests\"}"); }

std::string ZobsStoreFake::Requests() {
    std::string reply;
    return Command("{\"cmd\": \"requests\"}", &reply) ? reply : std::string();
}

std::string ZobsStoreFake::State() {
    std::string reply;
    return Command("{\"cmd\": \"state\"}", &reply) ? reply : std::string();
}

}  // namespace testing
}  // namespace tovra
