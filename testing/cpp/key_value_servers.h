// Real key-value servers of Debian run for a test on loopback: redis-server and memcached (binary
// protocol), each on a free port of 127.0.0.1 with a temporary directory of its own, started
// through testing/fakes/redis_server.py and memcached_server.py and stopped, even when the test
// fails, when the returned FakeProcess goes.
//
// Tests that need one skip with the reason when the program is not installed
// (scripts/install-deps.sh installs both).

#pragma once

#include <memory>
#include <string>

#include "testing/cpp/fake_process.h"

namespace tovra {
namespace testing {

extern const char* const kRedisServerProgram;  // "/usr/bin/redis-server"
extern const char* const kMemcachedProgram;    // "/usr/bin/memcached"

// Whether the program exists and can be run.
bool IsProgramInstalled(const char* program);

struct RedisServerOptions {
    // Clients must AUTH with this password first; empty: no password.
    std::string requirepass;
};

// Null with *error set when the server cannot be started.
std::unique_ptr<FakeProcess> StartRedisServer(const RedisServerOptions& options,
                                              std::string* error);
std::unique_ptr<FakeProcess> StartMemcached(std::string* error);

}  // namespace testing
}  // namespace tovra
