#include "raft/test/support/linearizability.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_set>
#include <utility>

namespace raft {
namespace testing {

namespace {

const int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t return_time(const KvOperation& op) { return op.completed ? op.return_us : kNever; }

// Applies op to the register holding state: whether the op's recorded output agrees, and the new
// state.
bool step(const KvOperation& op, const std::string& state, std::string* next) {
    *next = state;
    switch (op.kind) {
    case KvOperation::PUT:
        *next = op.value;
        return true;
    case KvOperation::GET:
        return !op.completed || op.output == state;
    case KvOperation::CAS: {
        const bool swaps = state == op.expected;
        if (swaps) {
            *next = op.value;
        }
        return !op.completed || op.output == (swaps ? "1" : "0");
    }
    }
    return false;
}

// Wing-Gong search over the operations of one key, with the (done set, state) pairs already
// found dead remembered. The operations are sorted by invocation, so the ones that may come next
// are a window: from the first one not yet placed up to the first one invoked after the earliest
// pending return (every later one returns later still). Operations whose outcome is known are
// tried before unknown ones, which are placed only where the history needs them.
class KeySearch {
public:
    explicit KeySearch(std::vector<const KvOperation*> ops) : _ops(std::move(ops)) {
        std::sort(_ops.begin(), _ops.end(), [](const KvOperation* a, const KvOperation* b) {
            return a->invoke_us < b->invoke_us;
        });
        for (const KvOperation* op : _ops) {
            _completed_left += op->completed ? 1 : 0;
        }
    }

    bool run() {
        std::vector<bool> done(_ops.size(), false);
        return search(&done, 0, "");
    }

private:
    bool search(std::vector<bool>* done, size_t first_open, const std::string& state) {
        // Complete once every operation whose outcome is known has its place.
        if (_completed_left == 0) {
            return true;
        }
        int64_t earliest_return = kNever;
        size_t window_end = first_open;
        for (; window_end < _ops.size(); ++window_end) {
            if (_ops[window_end]->invoke_us > earliest_return) {
                break;
            }
            if (!(*done)[window_end]) {
                earliest_return = std::min(earliest_return, return_time(*_ops[window_end]));
            }
        }
        std::string key = std::to_string(first_open) + ":" + state + ":";
        for (size_t i = first_open; i < window_end; i += 8) {
            char bits = 0;
            for (size_t b = 0; b < 8 && i + b < window_end; ++b) {
                bits = char(bits | ((*done)[i + b] ? 1 << b : 0));
            }
            key += bits;
        }
        if (!_dead.insert(std::move(key)).second) {
            return false;
        }
        for (const bool completed_pass : {true, false}) {
            for (size_t i = first_open; i < window_end; ++i) {
                if ((*done)[i] || _ops[i]->completed != completed_pass) {
                    continue;
                }
                std::string next;
                if (!step(*_ops[i], state, &next)) {
                    continue;
                }
                (*done)[i] = true;
                _completed_left -= completed_pass ? 1 : 0;
                size_t next_open = first_open;
                while (next_open < _ops.size() && (*done)[next_open]) {
                    ++next_open;
                }
                if (search(done, next_open, next)) {
                    return true;
                }
                _completed_left += completed_pass ? 1 : 0;
                (*done)[i] = false;
            }
        }
        return false;
    }

    std::vector<const KvOperation*> _ops;
    size_t _completed_left = 0;
    std::unordered_set<std::string> _dead;
};

void describe(std::ostream& os, const KvOperation& op) {
    os << "client " << op.client << " [" << op.invoke_us << ", "
       << (op.completed ? std::to_string(op.return_us) : std::string("?")) << "] ";
    switch (op.kind) {
    case KvOperation::PUT:
        os << "put " << op.key << "=" << op.value;
        break;
    case KvOperation::GET:
        os << "get " << op.key << " -> " << (op.completed ? "'" + op.output + "'" : "?");
        break;
    case KvOperation::CAS:
        os << "cas " << op.key << " " << op.expected << "->" << op.value << " -> "
           << (op.completed ? op.output : "?");
        break;
    }
}

}  // namespace

LinearizabilityResult check_linearizable(const std::vector<KvOperation>& history) {
    std::map<std::string, std::vector<const KvOperation*>> by_key;
    for (const KvOperation& op : history) {
        by_key[op.key].push_back(&op);
    }
    LinearizabilityResult result;
    for (auto& entry : by_key) {
        if (KeySearch(entry.second).run()) {
            continue;
        }
        result.is_linearizable = false;
        result.key = entry.first;
        std::ostringstream os;
        os << "no linearization for key " << entry.first << ":\n";
        for (const KvOperation* op : entry.second) {
            describe(os, *op);
            os << "\n";
        }
        result.explanation = os.str();
        return result;
    }
    return result;
}

std::string describe_history(const std::vector<KvOperation>& history) {
    std::ostringstream os;
    for (const KvOperation& op : history) {
        describe(os, op);
        os << "\n";
    }
    return os.str();
}

}  // namespace testing
}  // namespace raft
