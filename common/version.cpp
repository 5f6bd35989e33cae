#include "common/version.h"

#include <stdio.h>
#include <string.h>

#include "base/memory/leaky_singleton.h"
#include "zvar/passive_status.h"

#ifndef TOVRA_SOURCE_COMMIT
#define TOVRA_SOURCE_COMMIT "0000000000000000000000000000000000000000"
#endif

#define TOVRAFS_VERSION_NUMBER "1-2-4-2481"
#define TOVRAFS_BRANCH "tovrafs_1-2-4_appendable_BRANCH"

namespace tovrafs {

namespace {

struct KernelVersion {
    KernelVersion() {
        FILE* file = fopen("/proc/version", "r");
        if (file == nullptr) {
            text = "unknown";
            return;
        }
        char* line = nullptr;
        size_t capacity = 0;
        const ssize_t length = getline(&line, &capacity, file);
        fclose(file);
        if (length > 0) {
            text.assign(line, length);
            for (char& c : text) {
                if (c == '\0') {
                    c = ' ';
                }
            }
            const size_t last = text.find_last_not_of(" \t\n\v\f\r");
            text.erase(last == std::string::npos ? 0 : last + 1);
        }
        free(line);
    }
    std::string text;
};

}  // namespace

const char* version() { return TOVRAFS_VERSION_NUMBER "." TOVRA_SOURCE_COMMIT " @" TOVRAFS_BRANCH; }

const char* version_number() { return TOVRAFS_VERSION_NUMBER; }

const char* zobssdk_version() { return "@@master"; }

const char* built_datetime() { return __DATE__ " " __TIME__; }

void print_version(std::ostream& os, void*) { os << version(); }

// The version as a metric, for every kind of display.
zvar::PassiveStatus<std::string> g_tovrafs_version_metric("tovrafs_version", print_version, nullptr);

const std::string& get_kernel_version() { return base::GetLeakySingleton<KernelVersion>::get()->text; }

}  // namespace tovrafs
