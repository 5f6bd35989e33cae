#include "zulib/zu_log_switch.h"

#include <atomic>

namespace zulib {
namespace {
std::atomic<int> g_log_switch{ZU_LOG_SWITCH_NONE};
std::atomic<const VexlogEntryPoints*> g_entry_points{nullptr};
}  // namespace

int log_switch() { return g_log_switch.load(std::memory_order_acquire); }
void set_log_switch(int value) { g_log_switch.store(value, std::memory_order_release); }

void set_vexlog_entry_points(const VexlogEntryPoints* entry_points) {
    g_entry_points.store(entry_points, std::memory_order_release);
}
const VexlogEntryPoints* vexlog_entry_points() { return g_entry_points.load(std::memory_order_acquire); }

}  // namespace zulib
