#include "base/memory/at_exit.h"

#include <atomic>
#include <utility>

namespace base {
namespace {

// The manager registrations go to. Changed only by constructing and destroying managers, which
// happens on the main thread before and after the other threads run; atomic so that a late
// registration from another thread still reads a whole pointer.
std::atomic<AtExitManager*> g_top_manager(nullptr);

}  // namespace

AtExitManager::AtExitManager() : next_manager_(g_top_manager.load(std::memory_order_acquire)) {
    g_top_manager.store(this, std::memory_order_release);
}

AtExitManager::AtExitManager(bool shadow) : AtExitManager() {}

AtExitManager::~AtExitManager() {
    if (g_top_manager.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    ProcessCallbacksNow();
    g_top_manager.store(next_manager_, std::memory_order_release);
}

void AtExitManager::RegisterCallback(AtExitCallbackType func, void* param) {
    RegisterTask(Bind(func, param));
}

void AtExitManager::RegisterTask(Callback<void()> task) {
    AtExitManager* top = g_top_manager.load(std::memory_order_acquire);
    if (top == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(top->lock_);
    top->stack_.push(std::move(task));
}

void AtExitManager::ProcessCallbacksNow() {
    AtExitManager* top = g_top_manager.load(std::memory_order_acquire);
    if (top == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(top->lock_);
    while (!top->stack_.empty()) {
        top->stack_.top().Run();
        top->stack_.pop();
    }
}

}  // namespace base
