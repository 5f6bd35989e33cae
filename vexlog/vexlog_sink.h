// The log sink that writes every LOG statement of the process through the vexlog library into the
// log directory: "<dir>/<name>.log" for every record and, optionally, "<dir>/<name>.log.wf" for
// warnings and worse, synchronously (FILE) or through the asynchronous writer (AFILE), cut by size
// or time with a quota of rotated files.
//
//   logging::VexlogSinkOptions options;
//   options.async = true;
//   options.split_type = logging::VEXLOG_SPLIT_SIZECUT;
//   if (logging::VexlogSink::GetInstance()->Setup(&options) == 0) {
//       logging::SetLogSink(logging::VexlogSink::GetInstance());
//   }
//
// The sink lives in the vexlog library (above the foundation library that holds the front end);
// linking it registers the singleton as the front end's fallback sink, so statements made before
// Setup, or refused by an installed sink, go through vex_writelog too (which hands them to the
// legacy logger's standard-error output while vexlog is not open).
//
// OnLogMessage runs on any number of threads at once. Setup and Unload are for start-up and
// shutdown: they must not run while other threads log through the library.

#pragma once

#include <string>

#include "base/logging.h"

struct vex_device_t;

namespace logging {

enum VexlogSplitType {
    VEXLOG_SPLIT_TRUNCT = 0,
    VEXLOG_SPLIT_SIZECUT = 1,  // cut by size
    VEXLOG_SPLIT_DATECUT = 2,  // cut by time
};

struct VexlogSinkOptions {
    VexlogSinkOptions();

    bool async;                    // AFILE instead of FILE (false)
    bool shorter_log_level;        // only the first letter of the level name (true)
    std::string log_dir;           // relative to the current directory unless absolute ("log")
    std::string process_name;      // base name of the files; empty: the program's name
    int max_log_length;            // message and line buffer size, applied when above 0 (2048)
    int min_log_level;             // -1 DEBUG, 0 TRACE, 1 NOTICE, 2 WARNING, 3 and 4 FATAL (0)
    bool print_vlog_as_warning;    // verbose messages at WARNING instead of TRACE (true)
    VexlogSplitType split_type;    // (VEXLOG_SPLIT_TRUNCT)
    int cut_size_megabytes;        // SIZECUT: cut size (2048)
    int quota_size;                // SIZECUT: MiB of rotated files kept (0: no quota)
    int cut_interval_minutes;      // DATECUT: cut interval (60)
    int quota_day;                 // DATECUT: span of rotated files kept
    int quota_hour;
    int quota_min;
    bool enable_wf_device;         // add the warnings-and-worse file (false)
};

class VexlogSink : public LogSink {
public:
    // The process's sink, made on first use and never destroyed.
    static VexlogSink* GetInstance();

    // (Re)opens the library with options (null: the options in force). 0, or -1 after logging the
    // reason (bad options, a directory that cannot be made, a path too long for the library's
    // buffers, or a failed open); the library is then closed.
    int Setup(const VexlogSinkOptions* options);
    // Closes what was opened and opens the library from the configuration file at path. 0 or -1.
    int SetupFromConfig(const std::string& path);
    // Closes the library when this sink opened it and frees the devices.
    void Unload();

    // Writes one record at the vexlog level of severity. False when vex_writelog failed, so the
    // front end prints the message itself.
    bool OnLogMessage(int severity, const char* file, int line, const base::StringPiece& content) override;

    const VexlogSinkOptions& options() const { return _options; }

private:
    VexlogSink();
    ~VexlogSink() override;
    int SetupDevice(vex_device_t* device, const char* type, const std::string& path, bool is_wf);

    bool _init;
    VexlogSinkOptions _options;
    vex_device_t* _dev;
    int _dev_num;
    bool _layouts_given_away;  // vex_openlog ran with _dev, so the library owns their layouts
};

}  // namespace logging
