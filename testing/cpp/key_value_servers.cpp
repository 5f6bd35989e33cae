#include "testing/cpp/key_value_servers.h"

#include <unistd.h>

namespace tovra {
namespace testing {

const char* const kRedisServerProgram = "/usr/bin/redis-server";
const char* const kMemcachedProgram = "/usr/bin/memcached";

bool IsProgramInstalled(const char* program) { return access(program, X_OK) == 0; }

std::unique_ptr<FakeProcess> StartRedisServer(const RedisServerOptions& options,
                                              std::string* error) {
    FakeProcess::Options process_options;
    process_options.args = {"--program", kRedisServerProgram};
    if (!options.requirepass.empty()) {
        process_options.args.push_back("--requirepass");
        process_options.args.push_back(options.requirepass);
    }
    return FakeProcess::Start("redis_server.py", process_options, error);
}

std::unique_ptr<FakeProcess> StartMemcached(std::string* error) {
    FakeProcess::Options process_options;
    process_options.args = {"--program", kMemcachedProgram};
    return FakeProcess::Start("memcached_server.py", process_options, error);
}

}  // namespace testing
}  // namespace tovra
