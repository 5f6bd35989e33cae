#include "raft/state.h"

namespace raft {

const char* state2str(State state) {
    static const char* const names[] = {"LEADER",       "TRANSFERRING", "CANDIDATE",
                                        "FOLLOWER",     "LEARNER",      "ERROR",
                                        "UNINITIALIZED", "SHUTTING",    "SHUTDOWN"};
    if (state < STATE_LEADER || state >= STATE_END) {
        return "UNKNOWN";
    }
    return names[state - STATE_LEADER];
}

}  // namespace raft
