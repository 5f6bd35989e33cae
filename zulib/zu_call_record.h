// The record zulib writes when a wrapped system call fails: one WARNING record through the legacy
// logger (zulib/zu_log.h). Internal to zulib.

#pragma once

namespace zulib {

// Formats the record (cut to 1023 characters) and writes it; errno is kept as the failed call left
// it. The format's last two conversions usually take the error number and its text.
void Record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zulib
