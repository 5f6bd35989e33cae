// zulib's legacy logger: printf-formatted records into a pair of files per process or per thread
// (a normal file and a ".wf" file for warnings and fatal records), with optional copies to
// standard error and syslog, size-based rotation and up to eight self-defined record files.
//
// It shares the log switch (zulib/zu_log_switch.h) with vexlog: while vexlog is open every call
// here is handed to vexlog; while no logger is open, records go to the built-in standard-error
// logger. A record line reads "NOTICE: 12-15 15:51:00:  proc * 4242 text": the level prefix, the
// local time, two blanks, the process name and log id, " * ", the writer's thread id, a blank and
// the message.
//
// Threads: every function may be called from any thread. Each thread owns its own logger (made by
// zu_openlog or zu_openlog_r, kept in a thread-specific key); writers of one file are serialised
// by that file's lock.

#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

// Levels. A record is written when its level is not above the logger's mask (a numeric test).
#define ZU_LOG_FATAL 1
#define ZU_LOG_WARNING 2
#define ZU_LOG_NOTICE 4
#define ZU_LOG_TRACE 8
#define ZU_LOG_DEBUG 16
#define ZU_LOG_SELF_BASE 256   // 256..263 address the self-defined files 0..7
#define ZU_LOG_START (-1)      // open and close markers of the normal file; always written
#define ZU_LOG_WF_START (-2)   // the same for the ".wf" file

// Option bits of zu_logstat_t::spec_bits.
#define ZU_LOG_SPEC_STDERR 2          // copy every record to standard error; notes on open/close
#define ZU_LOG_SPEC_THREAD_FILES 8    // a thread log gets file names of its own
#define ZU_LOG_SPEC_TIMED_ROTATION 16 // rotation keeps the old file under a time-stamped name

#define ZU_LOG_FILE_NUM 2048
#define ZU_LOG_SELF_NUM 8
#define ZU_LOG_PATH_SIZE 1025

struct zu_logstat_t {
    int events;     // the highest level written
    int to_syslog;  // bit set of levels also sent to syslog
    int spec_bits;  // ZU_LOG_SPEC_* bits
};

// The self-defined record files: entry i is used when flags[i] is non-zero; only the first
// log_number (0..8) entries are looked at.
struct zu_log_self_t {
    char name[ZU_LOG_SELF_NUM][256];
    char flags[ZU_LOG_SELF_NUM];
    int log_number;
};
typedef zu_log_self_t Zu_log_self;

// One open file, shared by every logger that names it.
struct zu_file_t {
    FILE* fp;                  // null marks a free slot
    int flag;                  // bit 1: rotate at max_size; bit 2: limit reached, records refused
    int ref_cnt;               // loggers using the file
    int max_size;              // bytes; 0 for no limit
    pthread_mutex_t file_lock; // serialises writes and rotation of this file
    char file_name[ZU_LOG_PATH_SIZE];
    ino_t inode;               // of the file when last opened; a change means it was moved
};

// One logger, owned by one thread.
struct zu_log_t {
    char used;
    zu_file_t* pf;       // normal file
    zu_file_t* pf_wf;    // ".wf" file
    unsigned long tid;   // kernel thread id of the owner; 0 for the standard-error logger
    int mask;
    int log_syslog;
    int log_spec;
    zu_file_t* spf[ZU_LOG_SELF_NUM];
};

// events 255, to_syslog 1, spec_bits 2.
extern zu_logstat_t g_default_logstate;

// Opens the process log for the calling thread: files "<log_path>/<proc_name>log" and "...log.wf"
// (proc_name cut at its first '_'; "." and "null" stand in for empty arguments). max_size is in
// MiB, 1..2044; any other value means 2045 MiB. log_state null means g_default_logstate. Takes the
// process's slot of the shared-memory counters when they exist and sets the switch to zulog.
// Returns 0, or -1 (switch already set, a bad self table, a path too long for the file-name
// buffer, or a file that cannot be opened; the reason goes to standard error).
int zu_openlog(const char* log_path, const char* proc_name, zu_logstat_t* log_state, int max_size,
               zu_log_self_t* self);

// Opens the calling thread's own logger, on the process log's path, name and size limit (or on
// "./", an empty name and no limit when the process log was never opened); with
// ZU_LOG_SPEC_THREAD_FILES the files are named after the thread name and id. While vexlog is
// open the call goes to vexlog's vex_openlog_r. 0 or -1.
int zu_openlog_r(const char* thread_name, zu_logstat_t* log_state, zu_log_self_t* self);

// Closes the calling thread's logger with closing markers ("Abnormally end" when iserr is
// non-zero), gives up the shared-memory slot and sets the switch to none. While vexlog is open the
// call goes to vex_closelog. 0, or -1 when the thread has no logger.
int zu_closelog(int iserr);
// As zu_closelog for a thread logger; leaves the switch and the shared memory alone.
int zu_closelog_r(int iserr);

// Writes one record through the calling thread's logger, or the standard-error logger when it has
// none. Returns 0 written (also when a file could not be reopened and the record was dropped),
// -3 level above the mask, -4 the file reached its limit without rotation, -1 no file; while
// vexlog is open, vexlog's result.
int zu_writelog(int event, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int zu_writelog_args(int event, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

// 1 when a record of level would be written by the calling thread's logger, else 0.
int zu_log_enabled(int level);

int zu_get_log_level();
void zu_set_log_level(int lv);

// Stores id as the log id printed after the process name (cut to 1023 characters). Returns the
// characters stored.
int zu_set_logid(const char* id);

// Creates the thread-specific key of the loggers once. 0.
int zu_threadlog_sup();
