#include "zvar/variable.h"

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include <boost/any.hpp>
#include <gflags/gflags.h>

#include "base/containers/flat_map.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "zvar/char_array_stream_buf.h"
#include "zvar/detail/exposed_name.h"
#include "zvar/detail/wildcard_matcher.h"

namespace zvar {

DEFINE_bool(save_series, true,
            "Save values of last 60 seconds, last 60 minutes, last 24 hours and last 30 days for "
            "ploting");
DEFINE_bool(quote_vector, true, "Quote description of Vector<> to make it valid to melko");
DEFINE_bool(zvar_abort_on_same_name, false, "Abort when names of zvar are same");
DEFINE_bool(zvar_log_dumpped, false,
            "[For debugging] print dumpped info into logstream before call Dumpper");
DEFINE_int32(zvar_dump_interval, 10, "Seconds between consecutive dump");

// Set by the first exposure refused for a duplicate name; read by the validator of
// zvar_abort_on_same_name and by the multi-dimension registry.
std::atomic<bool> s_zvar_may_abort(false);


// Every program that links the variable core also gets the default process variables and the
// dumping thread with its flags: nothing else refers to those two files.
extern int do_link_default_variables;
extern int do_link_dump_thread;
__attribute__((used)) int* s_linked_parts[] = {&do_link_default_variables, &do_link_dump_thread};

namespace {

bool validate_zvar_abort_on_same_name(const char*, bool abort_on_same_name) {
    if (abort_on_same_name && s_zvar_may_abort.load(std::memory_order_relaxed)) {
        LOG(FATAL) << "Abort due to name conflict";
        abort();
    }
    return true;
}
const bool s_abort_on_same_name_validator_registered =
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_abort_on_same_name,
                                            validate_zvar_abort_on_same_name);

bool validate_zvar_dump_interval(const char*, int32_t interval) {
    if (interval <= 0) {
        LOG(ERROR) << "Invalid zvar_dump_interval=" << interval;
        return false;
    }
    return true;
}
const bool s_dump_interval_validator_registered =
    GFLAGS_NAMESPACE::RegisterFlagValidator(&FLAGS_zvar_dump_interval,
                                            validate_zvar_dump_interval);

std::atomic<NameNormalizationFunc> g_name_normalization(to_underscored_name);

struct VarEntry {
    VarEntry() : var(nullptr), display_filter(DISPLAY_ON_ALL) {}
    Variable* var;
    DisplayFilter display_filter;
};

typedef base::FlatMap<std::string, VarEntry> VarMap;

struct VarMapWithLock : public VarMap {
    VarMapWithLock() : published_size(0) {
        CHECK_EQ(0, init(1024, 80));
        pthread_mutex_init(&mutex, nullptr);
    }
    // Called with mutex held after every insertion or removal.
    void publish_size() { published_size.store(size(), std::memory_order_relaxed); }

    pthread_mutex_t mutex;
    // The map's size, readable without the mutex: count_exposed() adds these up while others
    // expose and hide.
    std::atomic<size_t> published_size;
};

class MapLocker {
public:
    explicit MapLocker(VarMapWithLock* map) : _map(map) { pthread_mutex_lock(&_map->mutex); }
    ~MapLocker() { pthread_mutex_unlock(&_map->mutex); }

private:
    VarMapWithLock* _map;
};

const size_t SUB_MAP_COUNT = 32;
// Entries list_exposed walks in one map before it lets others take the map's mutex.
const size_t kMaxWalkedPerLock = 256;
pthread_once_t s_var_maps_once = PTHREAD_ONCE_INIT;
VarMapWithLock* s_var_maps = nullptr;

void init_var_maps() { s_var_maps = new VarMapWithLock[SUB_MAP_COUNT]; }

VarMapWithLock* var_maps() {
    pthread_once(&s_var_maps_once, init_var_maps);
    return s_var_maps;
}

// h = h * 5 + c over the bytes (signed) up to a NUL; the low five bits pick the map.
size_t sub_map_index(const std::string& name) {
    uint64_t h = 0;
    for (const char* p = name.c_str(); *p; ++p) {
        h = h * 5 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
    }
    return h & (SUB_MAP_COUNT - 1);
}

VarMapWithLock* var_map_of(const std::string& name) {
    return var_maps() + sub_map_index(name);
}

}  // namespace

DumpOptions::DumpOptions()
    : quote_string(true), question_mark('?'), display_filter(DISPLAY_ON_PLAIN_TEXT),
      latency_recorder_mask(0), latency_recorder_quantile_name("quantile") {}

Variable::~Variable() {
    CHECK(!hide()) << "Subclass of Variable MUST call hide() manually in their dtors to avoid "
                      "displaying a variable that is just destructing";
}

void Variable::get_value(boost::any* value) const {
    std::ostringstream os;
    describe(os, false);
    *value = os.str();
}

int Variable::expose_impl(const base::StringPiece& prefix, const base::StringPiece& name,
                          DisplayFilter display_filter) {
    if (name.empty()) {
        LOG(ERROR) << "Parameter[name] is empty";
        return -1;
    }
    hide();
    detail::make_exposed_name(prefix, name, &_name);

    VarMapWithLock* map = var_map_of(_name);
    {
        MapLocker locker(map);
        if (map->seek(_name) == nullptr) {
            VarEntry* entry = &(*map)[_name];
            entry->var = this;
            entry->display_filter = display_filter;
            map->publish_size();
            return 0;
        }
    }
    if (FLAGS_zvar_abort_on_same_name) {
        LOG(FATAL) << "Abort due to name conflict";
        abort();
    }
    s_zvar_may_abort.store(true, std::memory_order_relaxed);
    LOG(FATAL) << "Already exposed `" << _name << "' whose value is `"
               << describe_exposed(_name) << '\'';
    _name.clear();
    return -1;
}

bool Variable::hide() {
    if (_name.empty()) {
        return false;
    }
    VarMapWithLock* map = var_map_of(_name);
    MapLocker locker(map);
    if (map->erase(_name) == 0) {
        CHECK(false) << "`" << _name << "' must exist";
    }
    map->publish_size();
    _name.clear();
    return true;
}

std::string Variable::get_description() const {
    std::ostringstream os;
    describe(os, false);
    return os.str();
}

bool Variable::dump(Dumper* dumper, const DumpOptions* options) {
    const DumpOptions default_options;
    if (options == nullptr) {
        options = &default_options;
    }
    std::ostringstream os;
    describe(os, options->quote_string);
    if (!dumper->dump_comment(_name, get_prometheus_type())) {
        return false;
    }
    const std::string description = os.str();
    return dumper->dump(_name, description);
}

void Variable::list_exposed(std::vector<std::string>* names, DisplayFilter display_filter) {
    if (names == nullptr) {
        return;
    }
    names->clear();
    names->reserve(count_exposed());
    VarMapWithLock* maps = var_maps();
    for (size_t i = 0; i < SUB_MAP_COUNT; ++i) {
        VarMapWithLock& map = maps[i];
        const size_t first_name_of_map = names->size();
        size_t walked = 0;
        bool is_walked_twice = false;
        MapLocker locker(&map);
        VarMap::const_iterator it = map.begin();
        while (it != map.end()) {
            if (it->second.display_filter & display_filter) {
                names->push_back(it->first);
            }
            ++it;
            // A map of many names is not held for the whole walk: exposing and hiding in it go
            // on every kMaxWalkedPerLock entries.
            if (++walked % kMaxWalkedPerLock == 0 && it != map.end()) {
                VarMap::PositionHint hint;
                map.save_iterator(it, &hint);
                pthread_mutex_unlock(&map.mutex);
                pthread_mutex_lock(&map.mutex);
                it = map.restore_iterator(hint);
                if (it == map.begin()) {
                    // The map was resized (or emptied up to here): walk it again from the start.
                    names->resize(first_name_of_map);
                    is_walked_twice = false;
                } else if (it == map.end() || it->first != hint.key) {
                    // The next name went away meanwhile: the walk goes on from the start of its
                    // bucket, whose earlier names are listed already.
                    is_walked_twice = true;
                }
            }
        }
        if (is_walked_twice) {
            std::sort(names->begin() + first_name_of_map, names->end());
            names->erase(std::unique(names->begin() + first_name_of_map, names->end()),
                         names->end());
        }
    }
}

size_t Variable::count_exposed() {
    size_t count = 0;
    VarMapWithLock* maps = var_maps();
    for (size_t i = 0; i < SUB_MAP_COUNT; ++i) {
        count += maps[i].published_size.load(std::memory_order_relaxed);
    }
    return count;
}

int Variable::describe_exposed(const std::string& name, std::ostream& os, bool quote_string,
                               DisplayFilter display_filter, std::string* type) {
    VarMapWithLock* map = var_map_of(name);
    MapLocker locker(map);
    VarEntry* entry = map->seek(name);
    if (entry == nullptr || !(entry->display_filter & display_filter)) {
        return -1;
    }
    entry->var->describe(os, quote_string);
    if (type != nullptr) {
        *type = entry->var->get_prometheus_type();
    }
    return 0;
}

std::string Variable::describe_exposed(const std::string& name, bool quote_string,
                                       DisplayFilter display_filter, std::string* type) {
    std::ostringstream os;
    if (describe_exposed(name, os, quote_string, display_filter, type) == 0) {
        return os.str();
    }
    return std::string();
}

int Variable::describe_series_exposed(const std::string& name, std::ostream& os,
                                      const SeriesOptions& options) {
    VarMapWithLock* map = var_map_of(name);
    MapLocker locker(map);
    VarEntry* entry = map->seek(name);
    if (entry == nullptr) {
        return -1;
    }
    return entry->var->describe_series(os, options);
}

int Variable::get_exposed(const std::string& name, boost::any* value) {
    VarMapWithLock* map = var_map_of(name);
    MapLocker locker(map);
    VarEntry* entry = map->seek(name);
    if (entry == nullptr) {
        return -1;
    }
    entry->var->get_value(value);
    return 0;
}

int Variable::dump_exposed(Dumper* dumper, const DumpOptions* poptions) {
    if (dumper == nullptr) {
        LOG(ERROR) << "Parameter[dumper] is NULL";
        return -1;
    }
    DumpOptions options;
    if (poptions != nullptr) {
        options = *poptions;
    }
    const bool log_dumped = FLAGS_zvar_log_dumpped;
    const detail::WildcardMatcher black_matcher(options.black_wildcards, options.question_mark,
                                                false);
    const detail::WildcardMatcher white_matcher(options.white_wildcards, options.question_mark,
                                                true);

    std::vector<std::string> names;
    if (white_matcher.wildcards().empty() && !white_matcher.exact_names().empty()) {
        // Only exact names were asked for: no need to list the registry.
        for (const std::string& name : white_matcher.exact_names()) {
            if (!black_matcher.match(name)) {
                names.push_back(name);
            }
        }
    } else {
        std::vector<std::string> all;
        list_exposed(&all, options.display_filter);
        std::sort(all.begin(), all.end());
        for (std::string& name : all) {
            if (white_matcher.match(name) && !black_matcher.match(name)) {
                names.push_back(std::move(name));
            }
        }
    }

    std::ostringstream dumped_log;
    CharArrayStreamBuf buf;
    std::ostream os(&buf);
    std::string type;
    int count = 0;
    for (const std::string& name : names) {
        if (describe_exposed(name, os, options.quote_string, options.display_filter, &type) !=
            0) {
            buf.reset();
            continue;
        }
        if (log_dumped) {
            dumped_log << '\n' << name << ": " << buf.data();
        }
        if (!dumper->dump_comment(name, type) || !dumper->dump(name, buf.data())) {
            return -1;
        }
        buf.reset();
        ++count;
    }
    if (log_dumped) {
        LOG(INFO) << "Dumpped variables:" << dumped_log.str();
    }
    return count;
}

void to_underscored_name(std::string* name, const base::StringPiece& src) {
    name->reserve(name->size() + src.size() + 8);
    for (size_t i = 0; i < src.size(); ++i) {
        const char c = src[i];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            name->push_back(c);
        } else if (c >= 'A' && c <= 'Z') {
            if (i != 0 && !(src[i - 1] >= 'A' && src[i - 1] <= 'Z') &&
                !(!name->empty() && name->back() == '_')) {
                name->push_back('_');
            }
            name->push_back(c - 'A' + 'a');
        } else if (name->empty() || name->back() != '_') {
            name->push_back('_');
        }
    }
}

void no_name_normalization(std::string* name, const base::StringPiece& src) {
    name->append(src.data(), src.size());
}

void set_name_normalization_func(NameNormalizationFunc func) {
    g_name_normalization.store(func, std::memory_order_relaxed);
}

NameNormalizationFunc name_normalization_func() {
    return g_name_normalization.load(std::memory_order_relaxed);
}

std::string read_command_name() {
    base::FilePath target;
    if (!base::ReadSymbolicLink(base::FilePath("/proc/self/exe"), &target)) {
        return std::string();
    }
    std::string name;
    to_underscored_name(&name, target.BaseName().value());
    return name;
}

}  // namespace zvar
