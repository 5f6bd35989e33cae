// The exit-callback stack: tasks registered while a manager is alive run, newest first, when it is
// destroyed.
//
// A program that wants its singletons and lazy instances deleted at exit creates one AtExitManager
// at the top of main(). Without a manager, registrations are dropped silently and the objects
// simply live until the process ends; the mount client relies on that and never creates one.
// Managers nest: each new one shadows the previous until it is destroyed (tests use this to reset
// singletons), and they must be destroyed in the reverse order of their construction.

#pragma once

#include <mutex>
#include <stack>

#include "base/memory/callback.h"

namespace base {

class AtExitManager {
public:
    typedef void (*AtExitCallbackType)(void*);

    AtExitManager();
    // The same: pushes a manager that shadows the current one. The flag only documents intent.
    explicit AtExitManager(bool shadow);

    // Runs the top manager's tasks (newest first) and makes the previous manager the top.
    ~AtExitManager();

    // Registers func(param) on the top manager; dropped when there is none. Thread-safe.
    static void RegisterCallback(AtExitCallbackType func, void* param);
    static void RegisterTask(Callback<void()> task);

    // Runs and removes the top manager's tasks now, newest first, holding its lock: a task must not
    // register on the same manager. Nothing happens without a manager.
    static void ProcessCallbacksNow();

private:
    std::mutex lock_;
    std::stack<Callback<void()>> stack_;
    AtExitManager* next_manager_;

    AtExitManager(const AtExitManager&) = delete;
    AtExitManager& operator=(const AtExitManager&) = delete;
};

}  // namespace base
