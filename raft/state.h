// The roles and life-cycle states of a node. The numbering is fixed: other code compares states
// by value (is_active_state).

#pragma once

namespace raft {

enum State {
    STATE_LEADER = 1,
    STATE_TRANSFERRING = 2,
    STATE_CANDIDATE = 3,
    STATE_FOLLOWER = 4,
    STATE_LEARNER = 5,
    STATE_ERROR = 6,
    STATE_UNINITIALIZED = 7,
    STATE_SHUTTING = 8,
    STATE_SHUTDOWN = 9,
    STATE_END = 10,  // end marker, no state
};

// "LEADER" ... "SHUTDOWN"; "UNKNOWN" for any value outside 1..9.
const char* state2str(State state);

// Leader, transferring, candidate, follower and learner are active.
inline bool is_active_state(State state) { return state <= STATE_LEARNER; }

}  // namespace raft
