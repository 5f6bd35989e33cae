// Parsing of human-written dates and times, with the exploded-time helpers it rests on.
//
// Times are PRTime values: signed microseconds since 1970-01-01 00:00:00 UTC. Every function is
// safe to call from any thread; PR_ParseTimeString reads the process's time zone (through mktime
// and localtime_r) only when a text names no zone and local time was asked for.

#pragma once

#include <stdint.h>

typedef int8_t PRInt8;
typedef int16_t PRInt16;
typedef int32_t PRInt32;
typedef int64_t PRInt64;
typedef int PRBool;
constexpr PRBool PR_FALSE = 0;
constexpr PRBool PR_TRUE = 1;

typedef PRInt64 PRTime;

enum PRStatus { PR_FAILURE = -1, PR_SUCCESS = 0 };

// The offsets of a zone at some instant, in seconds east of UTC.
struct PRTimeParameters {
    PRInt32 tp_gmt_offset;  // of the zone's standard time
    PRInt32 tp_dst_offset;  // added while daylight saving is in force
};

// A time split into calendar fields, read in the zone given by tm_params.
struct PRExplodedTime {
    PRInt32 tm_usec;
    PRInt32 tm_sec;
    PRInt32 tm_min;
    PRInt32 tm_hour;
    PRInt32 tm_mday;   // 1..31
    PRInt32 tm_month;  // 0..11
    PRInt16 tm_year;   // the full year, such as 2026
    PRInt8 tm_wday;    // 0 = Sunday
    PRInt16 tm_yday;   // 0..365
    PRTimeParameters tm_params;
};

// Gives the zone offsets in force at the instant described by gmt (fields in UTC).
typedef PRTimeParameters (*PRTimeParamFn)(const PRExplodedTime* gmt);

// The instant named by the fields of *exploded, which may lie outside their usual ranges. When
// the seconds do not fit the system's calendar conversion the result saturates to the 32-bit
// time_t limit in microseconds: the largest for years from 1970 on, the smallest before.
PRTime PR_ImplodeTime(const PRExplodedTime* exploded);

// Brings every field of *time into its range (carrying and borrowing up to the year, Gregorian
// leap years), with the zone offsets first taken out, recomputes tm_yday and tm_wday, then moves
// the time into the zone that params gives for that instant.
void PR_NormalizeTime(PRExplodedTime* time, PRTimeParamFn params);

// Both offsets 0: UTC.
PRTimeParameters PR_GMTParameters(const PRExplodedTime* gmt);

// Parses a date with an optional time and zone and stores the instant in *result.
//
// Understood: English weekday and month names in any letter case (three letters or more of the
// name), numeric dates "12/15/2026", "2026/12/15", "2026-12-15", "12-15-26", "15-Dec-2026",
// times "10:20", "10:20:30", "10:20:30.25" (six fraction digits at most count), AM and PM, an
// ISO 8601 'T' between date and time, 'Z' and zone names (GMT, UT, UTC, EST, PDT, ...), and
// numeric offsets "+0800", "-05:30", "+08". Two-digit years 70..99 mean 1970..1999, 00..69 mean
// 2000..2069. Words it does not know are skipped.
//
// A text without zone is read in UTC when default_to_gmt is true, else in the local zone.
// Returns PR_FAILURE, leaving *result untouched, for a null or empty text, a text without day,
// month and year, or fields out of range.
PRStatus PR_ParseTimeString(const char* string, PRBool default_to_gmt, PRTime* result);
