// The build's identification: the product's version text, the object-storage SDK's version tag
// and the build's date and time, fixed when the program is built; and the running kernel's
// version, read once.

#pragma once

#include <ostream>
#include <string>

namespace tovrafs {

// "<major>-<minor>-<build>-<revision>.<40-digit commit id> @<branch>".
const char* version();
// The object-storage SDK's version tag.
const char* zobssdk_version();
// "Mmm dd yyyy hh:mm:ss", as the compiler gives the date and time of the build.
const char* built_datetime();
// The version number alone, "<major>-<minor>-<build>-<revision>".
const char* version_number();

// The metric "tovrafs_version" (a passive string status exposed at program start) shows version().

// Writes version() to os; the callback form of a passive metric (the second argument is unused).
void print_version(std::ostream& os, void*);

// The first line of "/proc/version" with NULs turned into blanks and trailing white space cut,
// read on the first call and kept for the life of the process: "unknown" when the file cannot be
// opened, empty when it cannot be read.
const std::string& get_kernel_version();

}  // namespace tovrafs
