// Unix times as the local-time text that the administration tool prints in its tables.
// Reentrant; follows the process's time zone (TZ).

#pragma once

#include <stdint.h>

#include <string>

namespace tovrafs {

// "YYYY-MM-DD", the connector, "hh:mm:ss" in local time, every field with leading zeros; for 0,
// and when the time cannot be formatted (logged at ERROR), "0000-00-00", the connector and
// "00:00:00".
std::string unix_time_to_string(uint64_t time_s, char connector);

}  // namespace tovrafs
