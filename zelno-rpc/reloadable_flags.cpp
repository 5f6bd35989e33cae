#include "zelno-rpc/reloadable_flags.h"

#include <unistd.h>

#include <gflags/gflags.h>

namespace zelno {
namespace rpc {

bool PassValidate(const char*, bool) { return true; }
bool PassValidate(const char*, int32_t) { return true; }
bool PassValidate(const char*, int64_t) { return true; }
bool PassValidate(const char*, uint64_t) { return true; }
bool PassValidate(const char*, double) { return true; }

bool PositiveInteger(const char*, int32_t value) { return value > 0; }
bool PositiveInteger(const char*, int64_t value) { return value > 0; }

bool NonNegativeInteger(const char*, int32_t value) { return value >= 0; }
bool NonNegativeInteger(const char*, int64_t value) { return value >= 0; }

namespace {

// The flag library's refusal happens while the process starts; nothing sensible can run after it,
// so not even the exit handlers.
bool RegisteredOrDie(bool registered) {
    if (!registered) {
        const char line_feed = '\n';
        ssize_t ignored = write(STDERR_FILENO, &line_feed, 1);
        (void)ignored;
        _exit(1);
    }
    return true;
}

}  // namespace

bool RegisterFlagValidatorOrDie(const bool* flag, bool (*validate)(const char*, bool)) {
    return RegisteredOrDie(google::RegisterFlagValidator(flag, validate));
}

bool RegisterFlagValidatorOrDie(const int32_t* flag, bool (*validate)(const char*, int32_t)) {
    return RegisteredOrDie(google::RegisterFlagValidator(flag, validate));
}

bool RegisterFlagValidatorOrDie(const int64_t* flag, bool (*validate)(const char*, int64_t)) {
    return RegisteredOrDie(google::RegisterFlagValidator(flag, validate));
}

bool RegisterFlagValidatorOrDie(const uint64_t* flag, bool (*validate)(const char*, uint64_t)) {
    return RegisteredOrDie(google::RegisterFlagValidator(flag, validate));
}

bool RegisterFlagValidatorOrDie(const double* flag, bool (*validate)(const char*, double)) {
    return RegisteredOrDie(google::RegisterFlagValidator(flag, validate));
}

bool RegisterFlagValidatorOrDie(const std::string* flag,
                                bool (*validate)(const char*, const std::string&)) {
    return RegisteredOrDie(google::RegisterFlagValidator(flag, validate));
}

}  // namespace rpc
}  // namespace zelno
