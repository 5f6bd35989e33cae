// base::ThreadIdNameManager: the process-wide registry that remembers a name for every thread, so
// that any thread can ask for the name of any thread id. Names are interned: equal names share one
// string, and every returned name stays valid for the life of the process. Made on first use,
// never destroyed; every operation holds its one lock and calls nothing out while holding it.

#pragma once

#include <map>
#include <string>

#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

class ThreadIdNameManager {
public:
    static ThreadIdNameManager* GetInstance();
    // The interned "", without locking.
    static const char* GetDefaultInternedString();

    // A thread started through PlatformThread, with the default name.
    void RegisterThread(PlatformThreadHandle::Handle handle, PlatformThreadId id);
    // A thread never registered (such as the main thread) is remembered alone: the last one named.
    void SetName(PlatformThreadId id, const char* name);
    const char* GetName(PlatformThreadId id);
    // Forgets a registered thread; the id's entry goes only when it still maps to this handle,
    // since the kernel may have reused the id already.
    void RemoveName(PlatformThreadHandle::Handle handle, PlatformThreadId id);

    ThreadIdNameManager();

private:
    typedef std::map<std::string, std::string*> NameToInternedNameMap;
    typedef std::map<PlatformThreadId, PlatformThreadHandle::Handle> ThreadIdToHandleMap;
    typedef std::map<PlatformThreadHandle::Handle, std::string*> ThreadHandleToInternedNameMap;

    Lock lock_;
    NameToInternedNameMap name_to_interned_name_;
    ThreadIdToHandleMap thread_id_to_handle_;
    ThreadHandleToInternedNameMap thread_handle_to_interned_name_;
    std::string* main_process_name_;
    PlatformThreadId main_process_id_;

    ThreadIdNameManager(const ThreadIdNameManager&) = delete;
    ThreadIdNameManager& operator=(const ThreadIdNameManager&) = delete;
};

}  // namespace base
