#include "base/threading/thread_id_name_manager.h"

#include "base/memory/leaky_singleton.h"

namespace base {
namespace {

const char kDefaultName[] = "";
std::string* g_default_name = nullptr;

}  // namespace

ThreadIdNameManager* ThreadIdNameManager::GetInstance() {
    return get_leaky_singleton<ThreadIdNameManager>();
}

const char* ThreadIdNameManager::GetDefaultInternedString() {
    GetInstance();  // makes the default string on first use
    return g_default_name->c_str();
}

ThreadIdNameManager::ThreadIdNameManager() : main_process_name_(nullptr), main_process_id_(kInvalidThreadId) {
    g_default_name = new std::string(kDefaultName);
    AutoLock locked(lock_);
    name_to_interned_name_[kDefaultName] = g_default_name;
}

void ThreadIdNameManager::RegisterThread(PlatformThreadHandle::Handle handle, PlatformThreadId id) {
    AutoLock locked(lock_);
    thread_id_to_handle_[id] = handle;
    thread_handle_to_interned_name_[handle] = name_to_interned_name_[kDefaultName];
}

void ThreadIdNameManager::SetName(PlatformThreadId id, const char* name) {
    const std::string str_name(name);
    AutoLock locked(lock_);
    std::string* leaked_str = nullptr;
    NameToInternedNameMap::iterator iter = name_to_interned_name_.find(str_name);
    if (iter != name_to_interned_name_.end()) {
        leaked_str = iter->second;
    } else {
        leaked_str = new std::string(str_name);
        name_to_interned_name_[str_name] = leaked_str;
    }
    ThreadIdToHandleMap::iterator id_to_handle_iter = thread_id_to_handle_.find(id);
    if (id_to_handle_iter == thread_id_to_handle_.end()) {
        main_process_name_ = leaked_str;
        main_process_id_ = id;
        return;
    }
    thread_handle_to_interned_name_[id_to_handle_iter->second] = leaked_str;
}

const char* ThreadIdNameManager::GetName(PlatformThreadId id) {
    AutoLock locked(lock_);
    if (id == main_process_id_ && main_process_name_ != nullptr) {
        return main_process_name_->c_str();
    }
    ThreadIdToHandleMap::iterator id_to_handle_iter = thread_id_to_handle_.find(id);
    if (id_to_handle_iter == thread_id_to_handle_.end()) {
        return name_to_interned_name_[kDefaultName]->c_str();
    }
    return thread_handle_to_interned_name_[id_to_handle_iter->second]->c_str();
}

void ThreadIdNameManager::RemoveName(PlatformThreadHandle::Handle handle, PlatformThreadId id) {
    AutoLock locked(lock_);
    thread_handle_to_interned_name_.erase(handle);
    ThreadIdToHandleMap::iterator id_to_handle_iter = thread_id_to_handle_.find(id);
    if (id_to_handle_iter != thread_id_to_handle_.end() && id_to_handle_iter->second == handle) {
        thread_id_to_handle_.erase(id_to_handle_iter);
    }
}

}  // namespace base
