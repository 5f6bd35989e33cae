// Small helpers shared by the metric library's tests.

#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "zvar/variable.h"

namespace zvar {
namespace testing {

// A variable whose value the test sets.
class FixedVariable : public Variable {
public:
    explicit FixedVariable(std::string value) : _value(std::move(value)) {}
    FixedVariable(const base::StringPiece& name, std::string value) : _value(std::move(value)) {
        expose(name);
    }
    ~FixedVariable() override { hide(); }

    void describe(std::ostream& os, bool quote_string) const override {
        if (quote_string) {
            os << '"' << _value << '"';
        } else {
            os << _value;
        }
    }

private:
    std::string _value;
};

// Collects what a dump walk hands over; refuses the line numbered refuse_at (from 0).
class RecordingDumper : public Dumper {
public:
    explicit RecordingDumper(int refuse_at = -1) : _refuse_at(refuse_at) {}

    bool dump(const std::string& name, const base::StringPiece& description) override {
        if (static_cast<int>(lines.size()) == _refuse_at) {
            return false;
        }
        lines.emplace_back(name, description.as_string());
        return true;
    }

    std::vector<std::pair<std::string, std::string>> lines;

private:
    int _refuse_at;
};

// Whether a variable of that name is exposed (under any display filter).
inline bool IsExposed(const std::string& name) {
    std::ostringstream os;
    return Variable::describe_exposed(name, os, false, DISPLAY_ON_ALL) == 0;
}

// Polls condition every 10 ms until it holds or timeout_ms passes; returns its last value.
template <typename Condition>
bool WaitFor(const Condition& condition, int64_t timeout_ms) {
    const int64_t deadline = base::monotonic_time_ms() + timeout_ms;
    while (!condition()) {
        if (base::monotonic_time_ms() >= deadline) {
            return condition();
        }
        timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

}  // namespace testing
}  // namespace zvar
