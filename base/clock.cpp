#include "base/clock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/files/file_util.h"
#include "base/strings/string_util.h"

namespace base {
namespace detail {

std::atomic<int64_t> invariant_cpu_freq(-1);

namespace {

// The whole text as a positive decimal integer, nothing before or after it.
bool ParsePositiveInt64(const std::string& text, int64_t* value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long parsed = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || parsed <= 0) {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

int64_t parse_cpu_frequency(const StringPiece& cpuinfo, bool* invariant_tsc) {
    int64_t freq = 0;
    const size_t mhz = cpuinfo.find("cpu MHz");
    if (mhz != StringPiece::npos) {
        size_t i = mhz;
        while (i < cpuinfo.size() && cpuinfo[i] != '\n' && (cpuinfo[i] < '0' || cpuinfo[i] > '9')) {
            ++i;
        }
        int64_t digits = 0;
        int fraction_digits = 0;
        bool after_point = false;
        for (; i < cpuinfo.size() && cpuinfo[i] != '\n'; ++i) {
            const char c = cpuinfo[i];
            if (c == '.') {
                after_point = true;
            } else if (c >= '0' && c <= '9') {
                digits = digits * 10 + (c - '0');
                if (after_point) {
                    ++fraction_digits;
                }
            }
        }
        freq = digits;
        for (int d = fraction_digits; d < 6; ++d) {
            freq *= 10;
        }
    }
    if (invariant_tsc != nullptr) {
        *invariant_tsc = false;
        const size_t flags = cpuinfo.find("flags");
        if (flags != StringPiece::npos) {
            const StringPiece rest = cpuinfo.substr(flags);
            *invariant_tsc = rest.find("constant_tsc") != StringPiece::npos &&
                             rest.find("nonstop_tsc") != StringPiece::npos;
        }
    }
    return freq;
}

int64_t read_cpu_frequency(bool* invariant_tsc) {
    if (invariant_tsc != nullptr) {
        *invariant_tsc = false;
    }
    const int fd = open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buffer[4096];
    ssize_t n;
    do {
        n = read(fd, buffer, sizeof(buffer));
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    return parse_cpu_frequency(StringPiece(buffer, n), invariant_tsc);
}

int64_t read_invariant_cpu_frequency() {
#if defined(__x86_64__) || defined(__i386__)
    bool invariant = false;
    const int64_t freq = read_cpu_frequency(&invariant);
    if (!invariant || freq < 0) {
        return 0;
    }
    std::string text;
    if (ReadFileToString(FilePath("/sys/devices/system/cpu/cpu0/cpufreq/tsc_freq_khz"), &text)) {
        TrimWhitespaceASCII(text, TRIM_ALL, &text);
        int64_t khz = 0;
        if (ParsePositiveInt64(text, &khz)) {
            return khz * 1000;
        }
    }
    return freq;
#else
    return 0;
#endif
}

}  // namespace detail
}  // namespace base
