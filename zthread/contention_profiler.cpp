#include "zthread/contention_profiler.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gflags/gflags.h>

#include "base/containers/flat_map.h"
#include "base/files/file_path.h"
#include "base/files/file_operations.h"
#include "base/iobuf.h"
#include "base/iobuf_builder.h"
#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "base/object_pool.h"
#include "zvar/passive_status.h"

DEFINE_string(contention_profile_dir, "contention_profiles",
              "Directory that contention profiles are written into; a profile is named by a "
              "plain file name inside it");

namespace zthread {

std::atomic<void*> g_contention_profiler{nullptr};
zvar::CollectorSpeedLimit g_cp_sl;
std::atomic<uint64_t> g_cp_version{0};

namespace {

const int MAX_STACK_FRAMES = 26;
const int SKIPPED_STACK_FRAMES = 2;
const size_t MAX_DEDUP_ENTRIES = 512;
const size_t MAX_WRITE_BYTES = 1024 * 1024;

pthread_mutex_t g_cp_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int64_t> g_nconflicthash{0};
thread_local bool tls_inside_lock = false;

struct SampledContention : public zvar::Collected {
    int64_t duration_ns;
    double count;
    int nframes;
    void* stack[MAX_STACK_FRAMES];

    void dump_and_destroy(size_t round) override;
    void destroy() override;
    zvar::CollectorSpeedLimit* speed_limit() override { return &g_cp_sl; }

    size_t hash_code() const {
        if (nframes == 0) {
            return 0;
        }
        uint32_t code = 0;
        base::MurmurHash3_x86_32(stack, sizeof(void*) * nframes, nframes, &code);
        return code;
    }
};

struct ContentionHash {
    size_t operator()(const SampledContention* sc) const { return sc->hash_code(); }
};

struct ContentionEqual {
    bool operator()(const SampledContention* a, const SampledContention* b) const {
        if (a->hash_code() != b->hash_code() || a->nframes != b->nframes) {
            return false;
        }
        for (int i = 0; i < a->nframes; ++i) {
            if (a->stack[i] != b->stack[i]) {
                return false;
            }
        }
        return true;
    }
};

typedef base::FlatMap<SampledContention*, SampledContention*, ContentionHash, ContentionEqual>
    ContentionMap;

class ContentionProfiler {
public:
    explicit ContentionProfiler(const std::string& filename)
        : _init(false), _first_write(true), _filename(filename) {}

    ~ContentionProfiler() {
        if (_init) {
            flush_to_disk(true);
        }
    }

    void init_if_needed() {
        if (!_init) {
            _disk_buf.append("--- contention\ncycles/second=1000000000\n");
            CHECK_EQ(0, _dedup_map.init(1024, 60));
            _init = true;
        }
    }

    void dump_and_destroy(SampledContention* sc) {
        init_if_needed();
        SampledContention** existing = _dedup_map.seek(sc);
        if (existing != nullptr) {
            (*existing)->duration_ns += sc->duration_ns;
            (*existing)->count += sc->count;
            sc->destroy();
        } else {
            _dedup_map.insert(sc, sc);
        }
        if (_dedup_map.size() > MAX_DEDUP_ENTRIES) {
            flush_to_disk(false);
        }
    }

private:
    void flush_to_disk(bool ending);

    bool _init;
    bool _first_write;
    std::string _filename;
    base::IOBuf _disk_buf;
    ContentionMap _dedup_map;
};

void ContentionProfiler::flush_to_disk(bool ending) {
    VLOG(100) << "flush_to_disk(ending=" << ending << ")";
    if (!_dedup_map.empty()) {
        VLOG(100) << "dedup_map=" << _dedup_map.size();
        base::IOBufBuilder text;
        for (ContentionMap::iterator it = _dedup_map.begin(); it != _dedup_map.end(); ++it) {
            SampledContention* const sc = it->second;
            text << sc->duration_ns << ' ' << static_cast<size_t>(ceil(sc->count)) << " @";
            for (int i = SKIPPED_STACK_FRAMES; i < sc->nframes; ++i) {
                text << ' ' << sc->stack[i];
            }
            text << '\n';
            sc->destroy();
        }
        _dedup_map.clear();
        _disk_buf.append(text.buf());
    }
    if (ending) {
        VLOG(100) << "Append /proc/self/maps";
        const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            PLOG(ERROR) << "Fail to open /proc/self/maps";
        } else {
            char buf[8192];
            for (;;) {
                const ssize_t n = read(fd, buf, sizeof(buf));
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    PLOG(ERROR) << "Fail to read /proc/self/maps";
                    break;
                }
                if (n == 0) {
                    break;
                }
                _disk_buf.append(buf, n);
            }
            close(fd);
        }
    }
    const base::FilePath path(_filename);
    const base::FilePath dir = path.DirName();
    base::File::Error error;
    if (!base::CreateDirectoryAndGetError(dir, &error)) {
        LOG(ERROR) << "Fail to create directory=`" << dir.value() << "', " << error;
        return;
    }
    // 0600 and never through a symbolic link: the profile shows where the process waits.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                      (_first_write ? O_TRUNC : O_APPEND);
    const int fd = open(_filename.c_str(), flags, 0600);
    if (fd < 0) {
        PLOG(ERROR) << "Fail to open " << _filename;
        return;
    }
    _first_write = false;
    do {
        const ssize_t nw = _disk_buf.cut_into_file_descriptor(fd, MAX_WRITE_BYTES);
        if (nw < 0) {
            if (errno == EINTR) {
                continue;
            }
            PLOG(ERROR) << "Fail to write into " << _filename;
            break;
        }
        VLOG(100) << "Write " << nw << " bytes into " << _filename;
    } while (!_disk_buf.empty() && ending);
    close(fd);
}

void SampledContention::dump_and_destroy(size_t) {
    pthread_mutex_lock(&g_cp_mutex);
    ContentionProfiler* const cp =
        static_cast<ContentionProfiler*>(g_contention_profiler.load(std::memory_order_relaxed));
    if (cp != nullptr) {
        cp->dump_and_destroy(this);
        pthread_mutex_unlock(&g_cp_mutex);
        return;
    }
    pthread_mutex_unlock(&g_cp_mutex);
    destroy();
}

void SampledContention::destroy() { base::return_object(this); }

int64_t get_nconflicthash(void*) { return g_nconflicthash.load(std::memory_order_relaxed); }

// A plain name: no directory part, no way up.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos;
}

pthread_once_t s_vars_once = PTHREAD_ONCE_INIT;

void create_profiler_vars() {
    new zvar::PassiveStatus<int64_t>("contention_profiler_conflict_hash", get_nconflicthash,
                                     nullptr);
    new zvar::DisplaySamplingRatio("contention_profiler_sampling_ratio", &g_cp_sl);
}

}  // namespace

bool ContentionProfilerStart(const char* filename) {
    if (filename == nullptr) {
        LOG(ERROR) << "Parameter [filename] is NULL";
        return false;
    }
    if (!is_plain_file_name(filename)) {
        LOG(ERROR) << "Contention profile name must be a plain file name inside "
                   << "-contention_profile_dir, not `" << filename << "'";
        return false;
    }
    if (is_contention_profiler_running()) {
        return false;
    }
    pthread_once(&s_vars_once, create_profiler_vars);
    ContentionProfiler* const cp =
        new ContentionProfiler(FLAGS_contention_profile_dir + "/" + filename);
    pthread_mutex_lock(&g_cp_mutex);
    if (g_contention_profiler.load(std::memory_order_relaxed) == nullptr) {
        g_cp_version.fetch_add(1, std::memory_order_relaxed);
        g_contention_profiler.store(cp, std::memory_order_release);
        pthread_mutex_unlock(&g_cp_mutex);
        return true;
    }
    pthread_mutex_unlock(&g_cp_mutex);
    delete cp;
    return false;
}

void ContentionProfilerStop() {
    pthread_mutex_lock(&g_cp_mutex);
    ContentionProfiler* const cp = static_cast<ContentionProfiler*>(
        g_contention_profiler.exchange(nullptr, std::memory_order_acq_rel));
    pthread_mutex_unlock(&g_cp_mutex);
    if (cp == nullptr) {
        LOG(ERROR) << "Contention profiler is not started!";
        return;
    }
    // Even an empty profile gets its header.
    cp->init_if_needed();
    delete cp;
}

void submit_contention(const zthread_contention_site_t& site, int64_t now_ns) {
    // Pools, backtrace and the collector take pthread mutexes themselves.
    tls_inside_lock = true;
    SampledContention* const sc = base::get_object<SampledContention>();
    if (sc != nullptr) {
        sc->duration_ns = static_cast<int64_t>(static_cast<uint64_t>(site.duration_ns) *
                                               zvar::COLLECTOR_SAMPLING_BASE /
                                               site.sampling_range);
        sc->count = zvar::COLLECTOR_SAMPLING_BASE / static_cast<double>(site.sampling_range);
        sc->nframes = backtrace(sc->stack, MAX_STACK_FRAMES);
        sc->submit(now_ns / 1000);
    }
    tls_inside_lock = false;
}

bool is_inside_submit_contention() { return tls_inside_lock; }

int64_t contention_conflict_hash_count() { return g_nconflicthash.load(); }

void add_contention_conflict_hash() { g_nconflicthash.fetch_add(1, std::memory_order_relaxed); }

}  // namespace zthread
