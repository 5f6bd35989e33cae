#include "raft/test/support/linearizability.h"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace raft {
namespace testing {

namespace {

const int64_t kNever = std::numeric_limits<int64_t>::max();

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

// Stands for every value no operation can tell apart: one never read by a completed get and
// never expected by a compare-and-set. Writes of such values lead to the same state.
const char kUnobserved[] = "\x01unobserved";

// At most this many search states per key; beyond it the verdict is left open.
const size_t kMaxStates = 2000000;

// Wing-Gong search over the operations of one key, with the dead search states remembered.
//
// Operations whose outcome is known are sorted by invocation, so the ones that may come next are a
// window: from the first one not yet placed up to the first one invoked after the earliest pending
// return (every later one returns later still). Operations whose outcome is unknown are optional
// and never close the window: one is placed only where it changes the state. Unknown puts of
// unobserved values are all alike (each makes the state kUnobserved), so only how many of them were
// used counts, always the earliest invoked; and a state found dead with some used is dead with more
// used.
class KeySearch {
public:
    explicit KeySearch(const std::vector<const KvOperation*>& ops) {
        std::set<std::string> observed = {""};
        for (const KvOperation* op : ops) {
            if (op->kind == KvOperation::GET && op->completed) {
                observed.insert(op->output);
            } else if (op->kind == KvOperation::CAS) {
                observed.insert(op->expected);
            }
        }
        for (const KvOperation* op : ops) {
            if (op->completed) {
                _ops.push_back(op);
            } else if (op->kind == KvOperation::PUT && observed.count(op->value) == 0) {
                _hidden_put_invokes.push_back(op->invoke_us);
            } else if (op->kind != KvOperation::GET) {
                _unknown.push_back(op);
            }
        }
        auto by_invoke = [](const KvOperation* a, const KvOperation* b) {
            return a->invoke_us < b->invoke_us;
        };
        std::sort(_ops.begin(), _ops.end(), by_invoke);
        std::sort(_unknown.begin(), _unknown.end(), by_invoke);
        std::sort(_hidden_put_invokes.begin(), _hidden_put_invokes.end());
        _observed = std::move(observed);
        _done.assign(_ops.size(), false);
        _unknown_done.assign(_unknown.size(), false);
    }

    // 1: linearizable, 0: not, -1: gave up.
    int run() {
        if (search(0, "", 0)) {
            return 1;
        }
        return _states >= kMaxStates ? -1 : 0;
    }

private:
    std::string canonical(const std::string& value) const {
        return _observed.count(value) != 0 ? value : std::string(kUnobserved);
    }

    bool search(size_t first_open, const std::string& state, size_t hidden_used) {
        if (first_open == _ops.size()) {
            return true;
        }
        int64_t earliest_return = kNever;
        size_t window_end = first_open;
        for (; window_end < _ops.size(); ++window_end) {
            if (_ops[window_end]->invoke_us > earliest_return) {
                break;
            }
            if (!_done[window_end]) {
                earliest_return = std::min(earliest_return, _ops[window_end]->return_us);
            }
        }
        std::string key = std::to_string(first_open) + ":" + state + ":";
        for (size_t i = first_open; i < window_end; i += 8) {
            char bits = 0;
            for (size_t b = 0; b < 8 && i + b < window_end; ++b) {
                bits = char(bits | (_done[i + b] ? 1 << b : 0));
            }
            key += bits;
        }
        for (size_t i = 0; i < _unknown.size(); ++i) {
            if (_unknown_done[i]) {
                key += ":" + std::to_string(i);
            }
        }
        auto dead = _dead.find(key);
        if (dead != _dead.end() && dead->second <= hidden_used) {
            return false;
        }
        if (++_states >= kMaxStates) {
            return false;
        }
        _dead[key] = hidden_used;
        for (size_t i = first_open; i < window_end; ++i) {
            std::string next;
            if (_done[i] || !step(*_ops[i], state, &next)) {
                continue;
            }
            _done[i] = true;
            size_t next_open = first_open;
            while (next_open < _ops.size() && _done[next_open]) {
                ++next_open;
            }
            const bool found = search(next_open, canonical(next), hidden_used);
            _done[i] = false;
            if (found) {
                return true;
            }
        }
        for (size_t i = 0; i < _unknown.size() && _unknown[i]->invoke_us <= earliest_return; ++i) {
            std::string next;
            if (_unknown_done[i] || !step(*_unknown[i], state, &next) ||
                canonical(next) == state) {
                continue;
            }
            _unknown_done[i] = true;
            const bool found = search(first_open, canonical(next), hidden_used);
            _unknown_done[i] = false;
            if (found) {
                return true;
            }
        }
        if (state != kUnobserved && hidden_used < _hidden_put_invokes.size() &&
            _hidden_put_invokes[hidden_used] <= earliest_return) {
            return search(first_open, kUnobserved, hidden_used + 1);
        }
        return false;
    }

    std::vector<const KvOperation*> _ops;      // outcome known
    std::vector<const KvOperation*> _unknown;  // outcome unknown, but for hidden puts
    std::vector<int64_t> _hidden_put_invokes;
    std::set<std::string> _observed;
    std::vector<bool> _done;
    std::vector<bool> _unknown_done;
    // Dead states, with the fewest hidden puts used with which each was found dead.
    std::unordered_map<std::string, size_t> _dead;
    size_t _states = 0;
};

// Runs fn on a thread of its own with a stack of stack_bytes, and waits for it: the search
// recurses once per placed operation, deeper than a default stack on a long history.
void run_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const int rc = pthread_create(&thread, &attr, trampoline,
                                  const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fn();
        return;
    }
    pthread_join(thread, nullptr);
}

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
        int verdict = 0;
        // About a kilobyte of stack per operation is ample for one level of the search.
        run_with_stack((size_t(16) << 20) + entry.second.size() * 1024,
                       [&] { verdict = KeySearch(entry.second).run(); });
        if (verdict == 1) {
            continue;
        }
        if (verdict < 0) {
            result.is_conclusive = false;
            result.explanation += "the search for key " + entry.first + " gave up after " +
                                  std::to_string(kMaxStates) + " states\n";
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
