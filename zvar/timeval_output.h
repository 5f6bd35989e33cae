// The text form of a timeval: seconds, a point, then six digits of microseconds ("12.000345").
//
// The RPC server defines the process's one operator<< for timeval; until it is linked in, the
// metric library's own definition (a weak symbol) serves, with the same output.

#pragma once

#include <sys/time.h>

#include <ostream>

// Restores the stream's fill character; returns os.
std::ostream& operator<<(std::ostream& os, const timeval& tv);
