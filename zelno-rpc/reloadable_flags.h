// Flag validators. A gflags flag with a registered validator can be changed while the process
// runs (the built-in flags page changes no other flag); a validator that answers false refuses
// the new value and the flag keeps its old one.
//
//   DEFINE_int32(report_interval_s, 5, "...");
//   static const bool dummy = zelno::rpc::RegisterFlagValidatorOrDie(
//       &FLAGS_report_interval_s, zelno::rpc::PositiveInteger);

#pragma once

#include <stdint.h>

#include <string>

namespace zelno {
namespace rpc {

// Accept every value: marks a flag as changeable at run time.
bool PassValidate(const char* flag_name, bool value);
bool PassValidate(const char* flag_name, int32_t value);
bool PassValidate(const char* flag_name, int64_t value);
bool PassValidate(const char* flag_name, uint64_t value);
bool PassValidate(const char* flag_name, double value);

// Accept values above 0.
bool PositiveInteger(const char* flag_name, int32_t value);
bool PositiveInteger(const char* flag_name, int64_t value);

// Accept values of 0 and above.
bool NonNegativeInteger(const char* flag_name, int32_t value);
bool NonNegativeInteger(const char* flag_name, int64_t value);

// Registers `validate` for the flag whose variable is at `flag` and returns true. A refusal of the
// flag library (`flag` is no flag's variable, or the flag has a validator already) is a
// programming error: one line feed goes to standard error and the process ends at once with
// status 1, without running exit handlers. Meant for static initialisers.
bool RegisterFlagValidatorOrDie(const bool* flag, bool (*validate)(const char*, bool));
bool RegisterFlagValidatorOrDie(const int32_t* flag, bool (*validate)(const char*, int32_t));
bool RegisterFlagValidatorOrDie(const int64_t* flag, bool (*validate)(const char*, int64_t));
bool RegisterFlagValidatorOrDie(const uint64_t* flag, bool (*validate)(const char*, uint64_t));
bool RegisterFlagValidatorOrDie(const double* flag, bool (*validate)(const char*, double));
bool RegisterFlagValidatorOrDie(const std::string* flag,
                                bool (*validate)(const char*, const std::string&));

}  // namespace rpc
}  // namespace zelno
