#include "zvar/mvariable.h"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <sstream>

#include <gflags/gflags.h>

#include "base/containers/flat_map.h"
#include "base/logging.h"
#include "zvar/detail/exposed_name.h"
#include "zvar/detail/wildcard_matcher.h"

namespace zvar {

namespace {

bool validate_max_multi_dimension_metric_number(const char*, int32_t value) {
    if (value <= 0) {
        LOG(ERROR) << "Invalid zvar_max_multi_dimension_metric_number=" << value;
        return false;
    }
    return true;
}

}  // namespace

DEFINE_int32(zvar_max_multi_dimension_metric_number, 1024, "Max number of multi dimension");
DEFINE_uint64(mzvar_max_dimension_count, 100000, "Max number of dimensions in a mzvar");

// Shared with the plain registry (variable.cpp).
extern std::atomic<bool> s_zvar_may_abort;

namespace {

const bool s_max_number_validator_registered = GFLAGS_NAMESPACE::RegisterFlagValidator(
    &FLAGS_zvar_max_multi_dimension_metric_number, validate_max_multi_dimension_metric_number);

struct MVarEntry {
    MVarEntry() : var(nullptr) {}
    MVariable* var;
};

typedef base::FlatMap<std::string, MVarEntry> MVarMap;

struct MVarMapWithLock : public MVarMap {
    MVarMapWithLock() {
        CHECK_EQ(0, init(256, 80));
        pthread_mutex_init(&mutex, nullptr);
    }
    pthread_mutex_t mutex;
};

pthread_once_t s_mvar_map_once = PTHREAD_ONCE_INIT;
MVarMapWithLock* s_mvar_map = nullptr;

void init_mvar_map() { s_mvar_map = new MVarMapWithLock; }

MVarMapWithLock& get_mvar_map() {
    pthread_once(&s_mvar_map_once, init_mvar_map);
    return *s_mvar_map;
}

class MapLocker {
public:
    explicit MapLocker(MVarMapWithLock& map) : _map(map) { pthread_mutex_lock(&_map.mutex); }
    ~MapLocker() { pthread_mutex_unlock(&_map.mutex); }

private:
    MVarMapWithLock& _map;
};

}  // namespace

MVariable::MVariable(const key_type& labels) {
    const size_t n = labels.size();
    if (n > MAX_LABELS_COUNT) {
        LOG(ERROR) << "Too many labels: " << n
                   << " seen, overflow detected, max labels count: " << MAX_LABELS_COUNT;
    }
    size_t i = 0;
    for (const std::string& label : labels) {
        if (i++ == MAX_LABELS_COUNT) {
            break;
        }
        _labels.push_back(label);
    }
}

MVariable::~MVariable() {
    CHECK(!hide()) << "Subclass of MVariable MUST call hide() manually in their dtors to avoid "
                      "displaying a variable that is just destructing";
}

std::string MVariable::get_description() {
    std::ostringstream os;
    describe(os);
    return os.str();
}

int MVariable::expose_impl(const base::StringPiece& prefix, const base::StringPiece& name) {
    if (name.empty()) {
        LOG(ERROR) << "Parameter[name] is empty";
        return -1;
    }
    hide();
    detail::make_exposed_name(prefix, name, &_name);

    if (count_exposed() > static_cast<size_t>(FLAGS_zvar_max_multi_dimension_metric_number)) {
        LOG(ERROR) << "Too many metric seen, overflow detected, max metric count:"
                   << FLAGS_zvar_max_multi_dimension_metric_number;
        _name.clear();
        return -1;
    }

    MVarMapWithLock& m = get_mvar_map();
    {
        MapLocker locker(m);
        if (m.seek(_name) == nullptr) {
            m[_name].var = this;
            return 0;
        }
    }
    if (FLAGS_zvar_abort_on_same_name) {
        LOG(FATAL) << "Abort due to name conflict";
        abort();
    }
    s_zvar_may_abort.store(true, std::memory_order_relaxed);
    LOG(FATAL) << "Already exposed `" << _name << "' whose describe is`" << get_description()
               << "'";
    _name.clear();
    return -1;
}

bool MVariable::hide() {
    if (_name.empty()) {
        return false;
    }
    MVarMapWithLock& m = get_mvar_map();
    MapLocker locker(m);
    if (m.seek(_name) != nullptr) {
        CHECK_EQ(1UL, m.erase(_name));
    } else {
        CHECK(false) << "`" << _name << "' must exist";
    }
    _name.clear();
    return true;
}

size_t MVariable::count_exposed() {
    MVarMapWithLock& m = get_mvar_map();
    MapLocker locker(m);
    return m.size();
}

void MVariable::list_exposed(std::vector<std::string>* names) {
    if (names == nullptr) {
        return;
    }
    names->clear();
    MVarMapWithLock& m = get_mvar_map();
    MapLocker locker(m);
    names->reserve(m.size());
    for (MVarMap::const_iterator it = m.begin(); it != m.end(); ++it) {
        names->push_back(it->first);
    }
}

int MVariable::describe_exposed(const std::string& name, std::ostream& os) {
    MVarMapWithLock& m = get_mvar_map();
    MapLocker locker(m);
    MVarEntry* entry = m.seek(name);
    if (entry == nullptr) {
        return -1;
    }
    entry->var->describe(os);
    return 0;
}

std::string MVariable::describe_exposed(const std::string& name) {
    std::ostringstream os;
    if (describe_exposed(name, os) == 0) {
        return os.str();
    }
    return std::string();
}

size_t MVariable::dump_exposed(Dumper* dumper, const DumpOptions* poptions) {
    if (dumper == nullptr) {
        LOG(ERROR) << "Parameter[dumper] is NULL";
        return static_cast<size_t>(-1);
    }
    DumpOptions options;
    if (poptions != nullptr) {
        options = *poptions;
    }
    const detail::WildcardMatcher black_matcher(options.black_wildcards, options.question_mark,
                                                false);
    const detail::WildcardMatcher white_matcher(options.white_wildcards, options.question_mark,
                                                true);
    std::vector<std::string> names;
    if (white_matcher.wildcards().empty() && !white_matcher.exact_names().empty()) {
        for (const std::string& name : white_matcher.exact_names()) {
            if (!black_matcher.match(name)) {
                names.push_back(name);
            }
        }
    } else {
        std::vector<std::string> all;
        list_exposed(&all);
        for (std::string& name : all) {
            if (white_matcher.match(name) && !black_matcher.match(name)) {
                names.push_back(std::move(name));
            }
        }
    }
    size_t total = 0;
    MVarMapWithLock& m = get_mvar_map();
    for (const std::string& name : names) {
        MapLocker locker(m);
        MVarEntry* entry = m.seek(name);
        if (entry != nullptr) {
            total += entry->var->dump(dumper, &options);
        }
    }
    return total;
}

}  // namespace zvar
