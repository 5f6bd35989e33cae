#include "base/vlog.h"

#include <ctype.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <ostream>

#include "base/logging.h"

namespace logging {

const int VLOG_UNINITIALIZED = INT_MAX;

namespace {

// Head of the list of sites (newest first) and the current module list, written under
// vlog_site_list_mutex. Registration reads both without it and checks again under it.
std::atomic<VLogSite*> vlog_site_list{nullptr};
std::atomic<VModuleList*> vmodule_list{nullptr};
pthread_mutex_t vlog_site_list_mutex = PTHREAD_MUTEX_INITIALIZER;

// Serialises the two validators; taken before vlog_site_list_mutex.
pthread_mutex_t reset_vmodule_and_v_mutex = PTHREAD_MUTEX_INITIALIZER;

// Replaced module lists, with the wall-clock time (microseconds) after which no registration can
// still be reading them. Guarded by reset_vmodule_and_v_mutex.
std::deque<std::pair<VModuleList*, int64_t>>* deleting_vmodule_list = nullptr;

const int64_t kVModuleListLingerMicroseconds = 10 * 1000 * 1000;

int64_t WallMicroseconds() {
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

int CurrentVerbose() {
    return __atomic_load_n(&FLAGS_verbose, __ATOMIC_RELAXED);
}

int LevelOf(const VLogSite& site, const VModuleList* list, int default_level) {
    if (list == nullptr) {
        return default_level;
    }
    return list->find_verbose_level(site.module(), site.full_module(), default_level);
}

std::string ToLower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

VLogSite::VLogSite(const char* filename, int required_v, int line_no)
    : _next(nullptr), _v(0), _required_v(required_v), _line_no(line_no) {
    const char* last = nullptr;
    for (const char* p = filename; *p != '\0'; ++p) {
        if (*p == '.' || *p == '/') {
            last = p;
        }
    }
    if (last == nullptr) {
        _module = filename;
    } else if (*last == '.') {
        _full_module.assign(filename, static_cast<size_t>(last - filename));
        const size_t slash = _full_module.rfind('/');
        _module = slash == std::string::npos ? _full_module : _full_module.substr(slash + 1);
    } else {
        _full_module = filename;
        _module = last + 1;
    }
    _module = ToLower(_module);
    _full_module = ToLower(_full_module);
}

int VModuleList::init(const char* text) {
    _exact_names.clear();
    _wild_names.clear();
    if (text == nullptr) {
        return 0;
    }
    const char* entry = text;
    while (*entry != '\0') {
        const char* entry_end = strchr(entry, ',');
        if (entry_end == nullptr) {
            entry_end = entry + strlen(entry);
        }
        const char* equal = static_cast<const char*>(
            memchr(entry, '=', static_cast<size_t>(entry_end - entry)));
        const char* name_end = equal != nullptr ? equal : entry_end;
        int level = INT_MAX;
        if (equal != nullptr && equal + 1 < entry_end) {
            // strtol stops at the comma that ends the entry, as at any other non-digit.
            level = static_cast<int>(strtol(equal + 1, nullptr, 10));
        }
        const char* name_begin = entry;
        while (name_begin < name_end && isspace(static_cast<unsigned char>(*name_begin))) {
            ++name_begin;
        }
        while (name_end > name_begin && isspace(static_cast<unsigned char>(name_end[-1]))) {
            --name_end;
        }
        if (name_begin < name_end) {
            const std::string name =
                ToLower(std::string(name_begin, static_cast<size_t>(name_end - name_begin)));
            if (name.find_first_of("*?") != std::string::npos) {
                _wild_names.emplace_back(name, level);
            } else {
                _exact_names[name] = level;
            }
        }
        entry = *entry_end == ',' ? entry_end + 1 : entry_end;
    }
    // A later pattern in the text overrides an earlier one, so it is tried first.
    std::reverse(_wild_names.begin(), _wild_names.end());
    return 0;
}

int VModuleList::find_verbose_level(const std::string& module, const std::string& full_module,
                                    int default_level) const {
    if (!_exact_names.empty()) {
        std::map<std::string, int>::const_iterator it = _exact_names.find(module);
        if (it != _exact_names.end()) {
            return it->second;
        }
        if (!full_module.empty()) {
            it = _exact_names.find(full_module);
            if (it != _exact_names.end()) {
                return it->second;
            }
        }
    }
    for (const std::pair<std::string, int>& wild : _wild_names) {
        if (wildcmp(wild.first.c_str(), module.c_str())) {
            return wild.second;
        }
        if (!full_module.empty() && wildcmp(wild.first.c_str(), full_module.c_str())) {
            return wild.second;
        }
    }
    return default_level;
}

void VModuleList::print(std::ostream& os) const {
    os << "exact:";
    for (const std::pair<const std::string, int>& exact : _exact_names) {
        os << ' ' << exact.first << '=' << exact.second;
    }
    os << ", wild:";
    for (const std::pair<std::string, int>& wild : _wild_names) {
        os << ' ' << wild.first << '=' << wild.second;
    }
}

bool wildcmp(const char* pattern, const char* text) {
    while (*text != '\0' && *pattern != '*') {
        if (*pattern != *text && *pattern != '?') {
            return false;
        }
        ++pattern;
        ++text;
    }
    // Backtrack only to the latest '*': an earlier one can never do better.
    const char* star_pattern = nullptr;
    const char* star_text = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            if (*++pattern == '\0') {
                return true;
            }
            star_pattern = pattern;
            star_text = text + 1;
        } else if (*pattern == *text || *pattern == '?') {
            ++pattern;
            ++text;
        } else if (star_pattern != nullptr) {
            pattern = star_pattern;
            text = star_text++;
        } else {
            return false;
        }
    }
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

bool add_vlog_site(const int** site_pointer, const char* filename, int line_no,
                   int required_v) {
    VLogSite* site = new (std::nothrow) VLogSite(filename, required_v, line_no);
    if (site == nullptr) {
        return false;
    }
    VModuleList* list = vmodule_list.load(std::memory_order_acquire);
    int default_v = CurrentVerbose();
    while (true) {
        site->set_v(LevelOf(*site, list, default_v));
        pthread_mutex_lock(&vlog_site_list_mutex);
        VModuleList* const current_list = vmodule_list.load(std::memory_order_relaxed);
        const int current_v = CurrentVerbose();
        if (current_list == list && current_v == default_v) {
            site->set_next(vlog_site_list.load(std::memory_order_relaxed));
            vlog_site_list.store(site, std::memory_order_release);
            pthread_mutex_unlock(&vlog_site_list_mutex);
            break;
        }
        pthread_mutex_unlock(&vlog_site_list_mutex);
        list = current_list;
        default_v = current_v;
    }
    __atomic_store_n(site_pointer, site->v_address(), __ATOMIC_RELEASE);
    return site->v() >= required_v;
}

bool validate_v(const char*, int32_t v) {
    pthread_mutex_lock(&reset_vmodule_and_v_mutex);
    pthread_mutex_lock(&vlog_site_list_mutex);
    VLogSite* head = vlog_site_list.load(std::memory_order_relaxed);
    const VModuleList* list = vmodule_list.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&vlog_site_list_mutex);
    for (VLogSite* site = head; site != nullptr; site = site->next()) {
        site->set_v(LevelOf(*site, list, v));
    }
    pthread_mutex_unlock(&reset_vmodule_and_v_mutex);
    return true;
}

bool validate_vmodule(const char*, const std::string& text) {
    pthread_mutex_lock(&reset_vmodule_and_v_mutex);
    VModuleList* list = new (std::nothrow) VModuleList;
    if (list == nullptr) {
        pthread_mutex_unlock(&reset_vmodule_and_v_mutex);
        LOG(FATAL) << "Fail to new VModuleList";
        return false;
    }
    list->init(text.c_str());

    pthread_mutex_lock(&vlog_site_list_mutex);
    VModuleList* const old_list = vmodule_list.load(std::memory_order_relaxed);
    vmodule_list.store(list, std::memory_order_release);
    VLogSite* head = vlog_site_list.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&vlog_site_list_mutex);

    const int default_v = CurrentVerbose();
    for (VLogSite* site = head; site != nullptr; site = site->next()) {
        site->set_v(LevelOf(*site, list, default_v));
    }

    if (old_list != nullptr) {
        // A registration may still be reading the old list without a lock; 10 seconds is far
        // longer than it takes.
        if (deleting_vmodule_list == nullptr) {
            deleting_vmodule_list = new std::deque<std::pair<VModuleList*, int64_t>>;
        }
        const int64_t now = WallMicroseconds();
        deleting_vmodule_list->emplace_back(old_list, now + kVModuleListLingerMicroseconds);
        while (!deleting_vmodule_list->empty() && deleting_vmodule_list->front().second <= now) {
            delete deleting_vmodule_list->front().first;
            deleting_vmodule_list->pop_front();
        }
    }
    pthread_mutex_unlock(&reset_vmodule_and_v_mutex);
    return true;
}

void print_vlog_sites(VLogSitePrinter* printer) {
    pthread_mutex_lock(&vlog_site_list_mutex);
    VLogSite* head = vlog_site_list.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&vlog_site_list_mutex);
    VLogSitePrinter::Site site_info;
    for (VLogSite* site = head; site != nullptr; site = site->next()) {
        site_info.current_verbose_level = site->v();
        site_info.required_verbose_level = site->required_v();
        site_info.line_no = site->line_no();
        site_info.full_module = site->full_module();
        printer->print(site_info);
    }
}

}  // namespace logging
