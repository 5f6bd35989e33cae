// A linearizability checker for histories of a key-value store of registers: put, get and
// compare-and-set, checked key by key with the Wing-Gong search (each key is an independent
// register, so a history is linearizable when the history of every key is).
//
// An operation whose outcome the client never learned (a time-out, a lost answer) may have taken
// effect at any moment after its invocation, or never. Plain values; not thread-safe.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace raft {
namespace testing {

struct KvOperation {
    enum Kind { PUT, GET, CAS };
    int client = 0;
    Kind kind = GET;
    std::string key;
    // PUT: the value written; CAS: the new value.
    std::string value;
    // CAS: the value expected.
    std::string expected;
    // GET: the value read ("" for a key never written); CAS: "1" when it swapped, "0" otherwise.
    std::string output;
    int64_t invoke_us = 0;
    int64_t return_us = 0;
    // The client learned the outcome (output and return_us are meaningful).
    bool completed = false;
};

struct LinearizabilityResult {
    bool is_linearizable = true;
    // False when the search of some key was too large to finish (is_linearizable then speaks for
    // the other keys only); explanation names it.
    bool is_conclusive = true;
    // The first key without a linearization, and a readable account of its history.
    std::string key;
    std::string explanation;
};

LinearizabilityResult check_linearizable(const std::vector<KvOperation>& history);

// One line per operation, for failure reports.
std::string describe_history(const std::vector<KvOperation>& history);

}  // namespace testing
}  // namespace raft
