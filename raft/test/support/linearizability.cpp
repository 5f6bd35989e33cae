#include "raft/test/support/linearizability.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sstream>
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
// found dead remembered.
class KeySearch {
public:
    explicit KeySearch(std::vector<const KvOperation*> ops) : _ops(std::move(ops)) {
        std::sort(_ops.begin(), _ops.end(), [](const KvOperation* a, const KvOperation* b) {
            return a->invoke_us < b->invoke_us;
        });
    }

    bool run() {
        std::vector<bool> done(_ops.size(), false);
        return search(&done, "");
    }

private:
    bool search(std::vector<bool>* done, const std::string& state) {
        // Complete once every operation whose outcome is known has its place.
        bool all_completed_done = true;
        int64_t earliest_return = kNever;
        for (size_t i = 0; i < _ops.size(); ++i) {
            if (!(*done)[i]) {
                earliest_return = std::min(earliest_return, return_time(*_ops[i]));
                if (_ops[i]->completed) {
                    all_completed_done = false;
                }
            }
        }
        if (all_completed_done) {
            return true;
        }
        if (!_dead.insert(std::make_pair(*done, state)).second) {
            return false;
        }
        // Any operation invoked before the earliest pending return may come next.
        for (size_t i = 0; i < _ops.size(); ++i) {
            if ((*done)[i] || _ops[i]->invoke_us > earliest_return) {
                continue;
            }
            std::string next;
            if (!step(*_ops[i], state, &next)) {
                continue;
            }
            (*done)[i] = true;
            if (search(done, next)) {
                return true;
            }
            (*done)[i] = false;
        }
        return false;
    }

    std::vector<const KvOperation*> _ops;
    std::set<std::pair<std::vector<bool>, std::string>> _dead;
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
