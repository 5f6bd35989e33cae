// A free TCP port on 127.0.0.1 at the time of the call, for test servers and members.

#pragma once

namespace raft {
namespace testing {

int pick_free_port();

}  // namespace testing
}  // namespace raft
