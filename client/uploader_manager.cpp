#include "client/uploader_manager.h"

#include <gflags/gflags.h>

#include <mutex>

#include "client/uploader.h"
#include "common/zthread_runner.h"

DEFINE_int32(tovrafs_upload_part_concurrency, 100, "upload part concurrency");

namespace tovrafs {

UploaderManager* UploaderManager::instance() {
    // Never destroyed: uploads made while the process closes its files at exit still pass.
    static UploaderManager* const manager = new UploaderManager();
    return manager;
}

bool UploaderManager::acquire_upload_right(Uploader* uploader, bool urgent) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (_running_cnt < FLAGS_tovrafs_upload_part_concurrency) {
        ++_running_cnt;
        return true;
    }
    UploaderNode* node = new UploaderNode(uploader);
    (urgent ? _urgent_list : _normal_list).Append(node);
    ++_waiting_cnt;
    return false;
}

void UploaderManager::release_upload_right() {
    UploaderNode* node = nullptr;
    RestartFunction restart = nullptr;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        --_running_cnt;
        if (!_urgent_list.empty()) {
            node = _urgent_list.head()->value();
        } else if (!_normal_list.empty()) {
            node = _normal_list.head()->value();
        } else {
            return;
        }
        node->RemoveFromList();
        --_waiting_cnt;
        restart = _restart;
    }
    Uploader* uploader = node->uploader;
    delete node;
    // A new zthread: a release made in an upload's completion never re-enters the uploader.
    run_in_zthread([uploader, restart]() {
        if (restart != nullptr) {
            restart(uploader);
        } else {
            uploader->sync_slices();
        }
    });
}

int32_t UploaderManager::running_count() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _running_cnt;
}

size_t UploaderManager::waiting_count() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _waiting_cnt;
}

void UploaderManager::set_restart_function(RestartFunction fn) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _restart = fn;
}

}  // namespace tovrafs
