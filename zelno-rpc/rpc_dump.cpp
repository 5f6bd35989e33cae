#include "zelno-rpc/rpc_dump.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/rpc_dump_meta.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {

DEFINE_bool(rpc_dump, false,
            "Dump requests into files so that they can replayed laterly. Flags prefixed with "
            "\"rpc_dump_\" are not effective until this flag is true");
DEFINE_bool(rpc_dump_manual, false, "Manually dump rpc requests specified by user");
DEFINE_string(rpc_dump_dir, "./rpc_data/rpc_dump/<app>",
              "The directory of dumped files, will be cleaned if it exists when this process "
              "starts");
DEFINE_int32(rpc_dump_max_files, 32,
             "Max number of dumped files in a directory. If new file is needed, oldest file is "
             "removed.");
DEFINE_int32(rpc_dump_max_requests_in_one_file, 1000, "Max number of requests in one dumped file");
DEFINE_bool(rpc_dump_only_body, false, "Dump only request or response body");
DEFINE_int64(rpc_dump_max_pending_bytes, 64 * 1024 * 1024,
             "Max bytes of dumped requests waiting to be written; further samples are dropped "
             "while a dump file cannot be written");

namespace {

const bool s_rpc_dump_reloadable = RegisterFlagValidatorOrDie(&FLAGS_rpc_dump, PassValidate);
const bool s_max_files_validated =
    RegisterFlagValidatorOrDie(&FLAGS_rpc_dump_max_files, PositiveInteger);
const bool s_max_requests_validated =
    RegisterFlagValidatorOrDie(&FLAGS_rpc_dump_max_requests_in_one_file, PositiveInteger);

const char kMagic[4] = {'R', 'E', 'R', 'O'};
const size_t kHeaderSize = 12;
const int64_t kWriteIntervalUs = 2000000;
const size_t kWriteThresholdBytes = 1048575;
const size_t kMaxWriteBytes = 1048576;
const char kFilePrefix[] = "requests.";

zvar::CollectorSpeedLimit g_rpc_dump_sl;

// The one writer of dump files. Used by the collector's dump thread, the flush timer and the exit
// handler, serialised by its mutex (uncontended but for the once-a-second timer).
class RpcDumpContext {
public:
    RpcDumpContext()
        : _command_name(zvar::read_command_name()),
          _cur_req_count(0),
          _cur_fd(-1),
          _last_round(0),
          _max_requests_in_one_file(1000),
          _max_files(32),
          _sched_write_time(base::gettimeofday_us() + kWriteIntervalUs),
          _last_file_time(0) {
        SaveFlags();
        RemoveOldDumps();
    }

    void Dump(size_t round, const SampledRequest& sample) {
        std::lock_guard<std::mutex> guard(_mutex);
        if (round != _last_round) {
            _last_round = round;
            SaveFlags();
        }
        if (static_cast<int64_t>(_unwritten_buf.size()) >= FLAGS_rpc_dump_max_pending_bytes) {
            if (!_dropping) {
                LOG(WARNING) << "Drop dumped requests: " << _unwritten_buf.size()
                             << " bytes are waiting to be written into " << _dir;
                _dropping = true;
            }
            return;
        }
        if (!SerializeSampledRequest(&_unwritten_buf, sample)) {
            return;
        }
        ++_cur_req_count;
        if (_cur_req_count >= _max_requests_in_one_file) {
            VLOG(99) << "Write because _cur_req_count=" << _cur_req_count;
        } else if (_unwritten_buf.size() > kWriteThresholdBytes) {
            VLOG(99) << "Write because _unwritten_buf=" << _unwritten_buf.size();
        } else if (base::gettimeofday_us() >= _sched_write_time) {
            VLOG(99) << "Write because timeout";
        } else {
            return;
        }
        Write();
    }

    // Writes pending data whose time has come (force: all of it).
    void Flush(bool force) {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_unwritten_buf.empty()) {
            return;
        }
        if (force || base::gettimeofday_us() >= _sched_write_time) {
            Write();
        }
    }

private:
    void SaveFlags() {
        std::string dir;
        if (!GFLAGS_NAMESPACE::GetCommandLineOption("rpc_dump_dir", &dir)) {
            dir = FLAGS_rpc_dump_dir;
        }
        const size_t app = dir.find("<app>");
        if (app != std::string::npos) {
            dir.replace(app, 5, _command_name);
        }
        _dir = dir;
        _max_files = FLAGS_rpc_dump_max_files;
        _max_requests_in_one_file = FLAGS_rpc_dump_max_requests_in_one_file;
    }

    // Files of an earlier run of this program: only regular files named as dumps are removed, so
    // a mistaken directory setting cannot wipe anything else.
    void RemoveOldDumps() {
        DIR* dir = opendir(_dir.c_str());
        if (dir == nullptr) {
            return;
        }
        const int dir_fd = dirfd(dir);
        while (struct dirent* entry = readdir(dir)) {
            if (strncmp(entry->d_name, kFilePrefix, sizeof(kFilePrefix) - 1) != 0) {
                continue;
            }
            struct stat st;
            if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
                unlinkat(dir_fd, entry->d_name, 0);
            }
        }
        closedir(dir);
    }

    // Creates the directory and its missing parents, 0700.
    bool CreateDirectory() {
        std::string path;
        size_t pos = 0;
        while (pos <= _dir.size()) {
            size_t slash = _dir.find('/', pos);
            if (slash == std::string::npos) {
                slash = _dir.size();
            }
            path = _dir.substr(0, slash);
            pos = slash + 1;
            if (path.empty() || path == ".") {
                continue;
            }
            if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
        struct stat st;
        return stat(_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    void Write() {
        if (_cur_fd < 0) {
            if (!CreateDirectory()) {
                LOG(ERROR) << "Fail to create directory=`" << _dir << "', " << errno;
                return;
            }
            while (!_filenames.empty() && static_cast<int>(_filenames.size()) >= _max_files) {
                unlink(_filenames.front().c_str());
                _filenames.pop_front();
            }
            int64_t file_time = base::gettimeofday_us();
            if (_last_file_time >= file_time) {
                file_time = _last_file_time + 1;
            }
            const time_t seconds = file_time / 1000000;
            struct tm local;
            localtime_r(&seconds, &local);
            char stamp[32];
            strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
            char name[4096];
            snprintf(name, sizeof(name), "%s/requests.%s_%06u", _dir.c_str(), stamp,
                     static_cast<unsigned>(file_time % 1000000));
            _cur_fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (_cur_fd < 0) {
                PLOG(ERROR) << "Fail to open " << name;
                return;
            }
            _last_file_time = file_time;
            _cur_filename = name;
            _filenames.push_back(_cur_filename);
        }
        while (!_unwritten_buf.empty()) {
            const ssize_t nw = _unwritten_buf.cut_into_file_descriptor(_cur_fd, kMaxWriteBytes);
            if (nw < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                PLOG(ERROR) << "Fail to write into " << _cur_filename;
                _unwritten_buf.clear();
                _sched_write_time = base::gettimeofday_us() + kWriteIntervalUs;
                close(_cur_fd);
                _cur_fd = -1;
                _cur_req_count = 0;
                return;
            }
        }
        _dropping = false;
        _sched_write_time = base::gettimeofday_us() + kWriteIntervalUs;
        if (_cur_req_count >= _max_requests_in_one_file) {
            close(_cur_fd);
            _cur_fd = -1;
            _cur_req_count = 0;
        }
    }

    std::mutex _mutex;
    std::string _command_name;
    int _cur_req_count;
    int _cur_fd;
    size_t _last_round;
    int _max_requests_in_one_file;
    int _max_files;
    int64_t _sched_write_time;
    int64_t _last_file_time;
    std::deque<std::string> _filenames;
    std::string _dir;
    std::string _cur_filename;
    base::IOBuf _unwritten_buf;
    bool _dropping = false;
};

std::atomic<RpcDumpContext*> g_rpc_dump_ctx(nullptr);
pthread_once_t g_rpc_dump_once = PTHREAD_ONCE_INIT;

void FlushAtExit() {
    RpcDumpContext* ctx = g_rpc_dump_ctx.load();
    if (ctx != nullptr) {
        ctx->Flush(true);
    }
}

// Writes data left pending when no further sample arrives.
void* FlushEverySecond(void*) {
    while (true) {
        sleep(1);
        g_rpc_dump_ctx.load()->Flush(false);
    }
    return nullptr;
}

void CreateContext() {
    static zvar::DisplaySamplingRatio* sampling_ratio =
        new zvar::DisplaySamplingRatio("rpc_dump_sampling_ratio", &g_rpc_dump_sl);
    (void)sampling_ratio;
    g_rpc_dump_ctx.store(new RpcDumpContext);
    atexit(FlushAtExit);
    pthread_t th;
    if (pthread_create(&th, nullptr, FlushEverySecond, nullptr) == 0) {
        pthread_detach(th);
    } else {
        LOG(ERROR) << "Fail to start the flusher of request dumps";
    }
}

}  // namespace

bool IsRpcDumpSampled() { return FLAGS_rpc_dump && zvar::is_collectable(&g_rpc_dump_sl) != 0; }

void SampledRequest::set_authentication_data(const std::string& credential) {
    SetRedactedAuthenticationData(credential, &meta);
}

void SampledRequest::dump_and_destroy(size_t round) {
    pthread_once(&g_rpc_dump_once, CreateContext);
    g_rpc_dump_ctx.load()->Dump(round, *this);
    destroy();
}

void SampledRequest::destroy() { delete this; }

zvar::CollectorSpeedLimit* SampledRequest::speed_limit() { return &g_rpc_dump_sl; }

void FlushRpcDumps() {
    RpcDumpContext* ctx = g_rpc_dump_ctx.load();
    if (ctx != nullptr) {
        ctx->Flush(true);
    }
}

bool SerializeSampledRequest(base::IOBuf* out, const SampledRequest& sample) {
    if (FLAGS_rpc_dump_only_body) {
        out->append(sample.request);
        return true;
    }
    // The credential never reaches a file, whatever the producer put there.
    RpcDumpMeta meta = sample.meta;
    if (meta.has_authentication_data()) {
        SetRedactedAuthenticationData(meta.authentication_data(), &meta);
    }
    base::IOBuf meta_buf;
    {
        base::IOBufAsZeroCopyOutputStream stream(&meta_buf);
        if (!meta.SerializeToZeroCopyStream(&stream)) {
            LOG(ERROR) << "Fail to serialize";
            return false;
        }
    }
    char header[kHeaderSize];
    memcpy(header, kMagic, sizeof(kMagic));
    const uint32_t body_size = htonl(static_cast<uint32_t>(meta_buf.size() + sample.request.size()));
    const uint32_t meta_size = htonl(static_cast<uint32_t>(meta_buf.size()));
    memcpy(header + 4, &body_size, 4);
    memcpy(header + 8, &meta_size, 4);
    out->append(header, sizeof(header));
    out->append(meta_buf);
    out->append(sample.request);
    return true;
}

SampleIterator::SampleIterator(const base::StringPiece& dir)
    : _cur_fd(-1), _listed(false), _next_file(0), _dir(dir.data(), dir.size()) {}

SampleIterator::~SampleIterator() {
    if (_cur_fd >= 0) {
        close(_cur_fd);
    }
}

SampledRequest* SampleIterator::Pop(base::IOBuf& buf, bool* format_error) {
    *format_error = false;
    char header[kHeaderSize];
    if (buf.copy_to(header, kHeaderSize) < kHeaderSize) {
        return nullptr;
    }
    if (memcmp(header, kMagic, sizeof(kMagic)) != 0) {
        LOG(ERROR) << "Unmatched magic string";
        *format_error = true;
        return nullptr;
    }
    uint32_t body_size;
    uint32_t meta_size;
    memcpy(&body_size, header + 4, 4);
    memcpy(&meta_size, header + 8, 4);
    body_size = ntohl(body_size);
    meta_size = ntohl(meta_size);
    if (body_size > FLAGS_max_body_size) {
        LOG(ERROR) << "Too big body=" << body_size;
        *format_error = true;
        return nullptr;
    }
    if (buf.size() < kHeaderSize + body_size) {
        return nullptr;
    }
    if (meta_size > body_size) {
        LOG(ERROR) << "meta_size=" << meta_size << " is bigger than body_size=" << body_size;
        *format_error = true;
        return nullptr;
    }
    buf.pop_front(kHeaderSize);
    base::IOBuf meta_buf;
    buf.cutn(&meta_buf, meta_size);
    SampledRequest* sample = new SampledRequest;
    if (!ParsePbFromIOBuf(&sample->meta, meta_buf)) {
        LOG(ERROR) << "Fail to parse RpcDumpMeta";
        buf.pop_front(body_size - meta_size);
        sample->destroy();
        *format_error = true;
        return nullptr;
    }
    buf.cutn(&sample->request, body_size - meta_size);
    return sample;
}

SampledRequest* SampleIterator::Next() {
    while (true) {
        if (!_cur_buf.empty()) {
            bool format_error = false;
            SampledRequest* sample = Pop(_cur_buf, &format_error);
            if (sample != nullptr) {
                return sample;
            }
            if (format_error) {
                _cur_buf.clear();
                if (_cur_fd >= 0) {
                    close(_cur_fd);
                    _cur_fd = -1;
                }
            }
        }
        if (_cur_fd >= 0) {
            const ssize_t nr = _cur_buf.append_from_file_descriptor(_cur_fd, 524288);
            if (nr > 0) {
                continue;
            }
            if (nr < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                PLOG(ERROR) << "Fail to read fd=" << _cur_fd;
            }
            // An incomplete last record of a file is dropped.
            _cur_buf.clear();
            close(_cur_fd);
            _cur_fd = -1;
        }
        if (!_listed) {
            _listed = true;
            DIR* dir = opendir(_dir.c_str());
            if (dir != nullptr) {
                while (struct dirent* entry = readdir(dir)) {
                    const std::string path = _dir + "/" + entry->d_name;
                    struct stat st;
                    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                        _files.push_back(path);
                    }
                }
                closedir(dir);
            }
            std::sort(_files.begin(), _files.end());
        }
        while (_cur_fd < 0 && _next_file < _files.size()) {
            _cur_fd = open(_files[_next_file++].c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (_cur_fd < 0) {
            return nullptr;
        }
    }
}

}  // namespace rpc
}  // namespace zelno
