#include "zelno-rpc/details/regex.h"

#include <pcre.h>
#include <pcreposix.h>
#include <time.h>

#include <atomic>

#include "base/logging.h"

namespace zelno {
namespace rpc {

Regex::Regex() : _regex(nullptr), _valid(false) {}

Regex::~Regex() {
    if (_valid) {
        regfree(static_cast<regex_t*>(_regex));
    }
    delete static_cast<regex_t*>(_regex);
}

bool Regex::Init(const std::string& pattern, std::string& error) {
    if (_valid) {
        LOG(FATAL) << "Check failed: !_valid. ";
        return false;
    }
    if (pattern.size() > kMaxPatternBytes) {
        error.append("pattern of ")
            .append(std::to_string(pattern.size()))
            .append(" bytes is longer than the limit of ")
            .append(std::to_string(kMaxPatternBytes));
        return false;
    }
    if (pattern.find('\0') != std::string::npos) {
        error.append("pattern holds a NUL byte");
        return false;
    }
    if (_regex == nullptr) {
        _regex = new regex_t();
    }
    regex_t* compiled = static_cast<regex_t*>(_regex);
    const int rc = regcomp(compiled, pattern.c_str(), REG_ICASE);
    if (rc != 0) {
        char reason[256];
        regerror(rc, compiled, reason, sizeof(reason));
        error.append(reason);
        return false;
    }
    _valid = true;
    return true;
}

bool Regex::Match(const std::string& value) const {
    if (!_valid) {
        return false;
    }
    // regexec cannot take limits, so the pattern it compiled is run by PCRE itself under them;
    // with no flags and no match slots this is what regexec does.
    pcre_extra extra = pcre_extra();
    extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit = kMatchLimit;
    extra.match_limit_recursion = kMatchLimitRecursion;
    int ovector[3];
    const int rc = pcre_exec(static_cast<const pcre*>(static_cast<regex_t*>(_regex)->re_pcre), &extra, value.data(),
                             static_cast<int>(value.size()), 0, 0, ovector, 3);
    if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT) {
        // At most one line a second for the whole process: a bad pattern meets every call.
        static std::atomic<int64_t> last_log_s(0);
        const int64_t now_s = time(nullptr);
        int64_t last_s = last_log_s.load(std::memory_order_relaxed);
        if (now_s != last_s && last_log_s.compare_exchange_strong(last_s, now_s)) {
            LOG(WARNING) << "Regular expression gave up on a value of " << value.size()
                         << " bytes: match limit reached";
        }
    }
    return rc >= 0;
}

}  // namespace rpc
}  // namespace zelno
