#include "vexlog/vexlog_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "base/endpoint.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "vexlog/event.h"
#include "vexlog/vex_device.h"
#include "vexlog/vexlog.h"
#include "vexlog/vexlog_layout.h"

namespace logging {
namespace {

// The vexlog level of each front-end severity: the library has no ERROR level, so an ERROR
// message reads FATAL and also reaches the warnings file.
const int vexlog_levels[LOG_NUM_SEVERITIES] = {VEXLOG_TRACE, VEXLOG_NOTICE, VEXLOG_WARNING, VEXLOG_FATAL,
                                               VEXLOG_FATAL};

// The base name of the program, from the first NUL-terminated field of /proc/self/cmdline.
std::string ProgramName() {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "unknown";
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return "unknown";
    buf[n] = '\0';
    std::string name = base::FilePath(buf).BaseName().value();
    return name.empty() ? "unknown" : name;
}

int SysEventsOf(int min_log_level) {
    switch (min_log_level) {
    case -1: return VEXLOG_DEBUG;
    case 0: return VEXLOG_TRACE;
    case 1: return VEXLOG_NOTICE;
    case 2: return VEXLOG_WARNING;
    case 3:
    case 4: return VEXLOG_FATAL;
    default: return -1;
    }
}

void AddItem(vex_device_t* device, const char* key, int value) {
    zu_confitem_t& item = device->reservedext[device->reserved_num++];
    snprintf(item.name, sizeof(item.name), "%s_%s", device->name, key);
    snprintf(item.value, sizeof(item.value), "%d", value);
}

// Creates dir and every missing directory above it, each 0750: log lines carry user paths, so no
// directory made here lets others in. A directory is made 0700 first so that it is never wider
// than 0750 on the way. Directories that exist keep their modes. False with *error set on failure.
bool CreateLogDirectory(const base::FilePath& dir, base::File::Error* error) {
    std::vector<base::FilePath> missing;
    for (base::FilePath path = dir; !base::DirectoryExists(path); path = path.DirName()) {
        missing.push_back(path);
        if (path.DirName() == path) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir(it->value().c_str(), 0700) != 0) {
            const int saved_errno = errno;
            // Another process may have made it in between; then its mode is its maker's.
            if (saved_errno == EEXIST && base::DirectoryExists(*it)) continue;
            *error = base::File::OSErrorToFileError(saved_errno);
            return false;
        }
        if (!base::SetPosixFilePermissions(*it, 0750)) {
            *error = base::File::OSErrorToFileError(errno);
            return false;
        }
    }
    return true;
}

LogSink* GetVexlogSinkAsFallback() { return VexlogSink::GetInstance(); }

// Linking the sink makes it the front end's fallback.
const bool g_fallback_registered = (SetFallbackLogSinkGetter(GetVexlogSinkAsFallback), true);

}  // namespace

VexlogSinkOptions::VexlogSinkOptions()
    : async(false),
      shorter_log_level(true),
      log_dir("log"),
      max_log_length(2048),
      min_log_level(0),
      print_vlog_as_warning(true),
      split_type(VEXLOG_SPLIT_TRUNCT),
      cut_size_megabytes(2048),
      quota_size(0),
      cut_interval_minutes(60),
      quota_day(0),
      quota_hour(0),
      quota_min(0),
      enable_wf_device(false) {}

VexlogSink::VexlogSink() : _init(false), _dev(nullptr), _dev_num(0), _layouts_given_away(false) {
    (void)g_fallback_registered;
}

VexlogSink::~VexlogSink() { Unload(); }

VexlogSink* VexlogSink::GetInstance() {
    static VexlogSink* const instance = new VexlogSink();
    return instance;
}

void VexlogSink::Unload() {
    if (_init) {
        vex_closelog(0);
        _init = false;
    }
    if (_dev != nullptr && !_layouts_given_away) {
        for (int i = 0; i < _dev_num; ++i) {
            if (_dev[i].layout != vexspace::vexlog_get_def_layout()) delete _dev[i].layout;
        }
    }
    delete[] _dev;
    _dev = nullptr;
    _dev_num = 0;
    _layouts_given_away = false;
}

int VexlogSink::SetupFromConfig(const std::string& path) {
    Unload();
    base::FilePath file_path(path);
    if (vex_loadlog(file_path.DirName().value().c_str(), file_path.BaseName().value().c_str()) != 0) {
        LOG(ERROR) << "Fail to create VexlogSink from `" << path << '\'';
        return -1;
    }
    _init = true;
    return 0;
}

int VexlogSink::Setup(const VexlogSinkOptions* options) {
    Unload();
    if (options != nullptr) _options = *options;
    if (_options.max_log_length > 0) vexspace::Event::setMaxLogLength(_options.max_log_length);
    if (_options.process_name.empty()) _options.process_name = ProgramName();
    const char* type = _options.async ? "AFILE" : "FILE";

    base::FilePath dir(_options.log_dir);
    if (_options.log_dir.empty() || !dir.IsAbsolute()) {
        base::FilePath cwd;
        if (!base::GetCurrentDirectory(&cwd)) {
            LOG(ERROR) << "Fail to get cwd";
            return -1;
        }
        dir = _options.log_dir.empty() ? cwd : cwd.Append(dir);
    }
    base::File::Error error = base::File::FILE_OK;
    if (!CreateLogDirectory(dir, &error)) {
        LOG(ERROR) << "Fail to create directory, " << error;
        return -1;
    }

    std::string path = dir.Append(_options.process_name + ".log").value();
    // A path cut to the library's buffer would write somewhere else; "<path>.wf" must fit too.
    if (path.size() + (_options.enable_wf_device ? 3 : 0) > 255) {
        LOG(ERROR) << "Log path too long: " << path;
        return -1;
    }

    _dev_num = _options.enable_wf_device ? 2 : 1;
    _dev = new (std::nothrow) vex_device_t[_dev_num];
    if (_dev == nullptr) {
        _dev_num = 0;
        LOG(FATAL) << "Fail to new vex_device_t";
        return -1;
    }
    if (SetupDevice(&_dev[0], type, path, false) != 0) {
        LOG(ERROR) << "Fail to setup first vex_device_t";
        return -1;
    }
    if (_dev_num == 2 && SetupDevice(&_dev[1], type, path, true) != 0) {
        LOG(ERROR) << "Fail to setup second vex_device_t";
        return -1;
    }

    vex_logstat_t stat;
    stat.sysevents = SysEventsOf(_options.min_log_level);
    stat.userevents[0] = '\0';
    stat.ttydisp = 0;
    stat.localtime_nolock = 0;
    if (stat.sysevents < 0) {
        LOG(ERROR) << "Invalid vexlog level=" << _options.min_log_level
                   << ", -1=DEBUG 0=TRACE 1=NOTICE 2=WARNING 3=FATAL 4=FATAL";
        return -1;
    }
    // A failed open leaves the layouts it did not take in _dev, for Unload to free.
    if (vex_openlog(_options.process_name.c_str(), _dev, _dev_num, &stat) != 0) {
        LOG(ERROR) << "Fail to vex_openlog";
        Unload();
        return -1;
    }
    _layouts_given_away = true;
    _init = true;
    return 0;
}

int VexlogSink::SetupDevice(vex_device_t* device, const char* type, const std::string& path, bool is_wf) {
    base::FilePath file_path(path);
    std::string host = file_path.DirName().value();
    if (host.size() >= sizeof(device->host)) return -1;
    snprintf(device->host, sizeof(device->host), "%s", host.c_str());
    snprintf(device->name, sizeof(device->name), is_wf ? "%s_1" : "%s_0", type);
    if (is_wf) {
        device->log_mask = (1ULL << VEXLOG_FATAL) | (1ULL << VEXLOG_WARNING);
    } else {
        device->log_mask |= VEXLOG_SYSTEM_LEVEL_MASK;
    }
    std::string base_name = file_path.BaseName().value();
    if (snprintf(device->file, sizeof(device->file), is_wf ? "%s.wf" : "%s", base_name.c_str()) >=
        static_cast<int>(sizeof(device->file))) {
        return -1;
    }
    snprintf(device->type, sizeof(device->type), "%s", type);
    device->splite_type = static_cast<char>(_options.split_type);
    device->compress = 0;
    device->log_size = _options.cut_size_megabytes;
    device->cuttime = _options.cut_interval_minutes;
    if (_options.split_type == VEXLOG_SPLIT_SIZECUT) {
        if (_options.cut_size_megabytes <= 0) {
            LOG(ERROR) << "Invalid VexlogSinkOptions.cut_size_megabytes=" << _options.cut_size_megabytes;
            return -1;
        }
        if (_options.quota_size < 0) {
            LOG(ERROR) << "Invalid VexlogSinkOptions.quota_size=" << _options.quota_size;
            return -1;
        }
        AddItem(device, "QUOTA_SIZE", _options.quota_size);
    } else if (_options.split_type == VEXLOG_SPLIT_DATECUT) {
        if (_options.quota_day < 0) {
            LOG(ERROR) << "Invalid VexlogSinkOptions.quota_day=" << _options.quota_day;
            return -1;
        }
        if (_options.quota_hour < 0) {
            LOG(ERROR) << "Invalid VexlogSinkOptions.quota_hour=" << _options.quota_hour;
            return -1;
        }
        if (_options.quota_min < 0) {
            LOG(ERROR) << "Invalid VexlogSinkOptions.quota_min=" << _options.quota_min;
            return -1;
        }
        if (_options.quota_day != 0) AddItem(device, "QUOTA_DAY", _options.quota_day);
        if (_options.quota_hour > 0) AddItem(device, "QUOTA_HOUR", _options.quota_hour);
        if (_options.quota_min > 0) AddItem(device, "QUOTA_MIN", _options.quota_min);
    }
    device->set_reservedconf();
    VexlogLayoutOptions layout_options;
    layout_options.shorter_log_level = _options.shorter_log_level;
    device->layout = new (std::nothrow) VexlogLayout(&layout_options);
    if (device->layout == nullptr) {
        LOG(FATAL) << "Fail to new layout";
        return -1;
    }
    return 0;
}

bool VexlogSink::OnLogMessage(int severity, const char* file, int line, const base::StringPiece& content) {
    int level;
    if (severity < 0) {
        level = _options.print_vlog_as_warning ? VEXLOG_WARNING : VEXLOG_TRACE;
    } else {
        level = vexlog_levels[severity < LOG_NUM_SEVERITIES ? severity : ZLOG_FATAL];
    }
    int content_length = static_cast<int>(content.size());
    int rc;
    if (!FLAGS_log_hostname) {
        rc = vex_writelog(level, "%s:%d] %.*s", file, line, content_length, content.data());
    } else {
        const std::string& host = base::my_hostname_without_domain();
        rc = vex_writelog(level, "%.*s %s:%d] %.*s", static_cast<int>(host.size()), host.c_str(), file, line,
                          content_length, content.data());
    }
    return rc == 0;
}

}  // namespace logging
