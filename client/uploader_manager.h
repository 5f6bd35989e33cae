// UploaderManager: the process-wide gate every upload of file data passes through.
//
// An uploader holds one upload right for each slice it is sending; at most
// tovrafs_upload_part_concurrency rights are held at once across the process. An uploader that
// finds no free right is queued (urgent uploads, those a user waits for, ahead of background
// ones) and restarted in a new zthread, from the start of its slice scan, when a right comes back.
// The woken uploader acquires like any other caller and may be queued again.
//
// Made on first use by instance() and never destroyed, so uploads made while the process closes
// its files at exit still pass. Thread-safe; acquire and release are short critical sections.

#pragma once

#include <stdint.h>

#include <gflags/gflags_declare.h>

#include "base/containers/linked_list.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_upload_part_concurrency);

namespace tovrafs {

class Uploader;

class UploaderManager {
public:
    static UploaderManager* instance();

    // True when the caller now holds one right. False when uploader was queued instead: the
    // caller ends its current upload step at once; the uploader must stay alive until it is
    // restarted (Uploader::sync_slices in a new zthread).
    bool acquire_upload_right(Uploader* uploader, bool urgent);
    // Gives one right back and restarts at most one waiting uploader, urgent ones first, each
    // list in arrival order. The restart never runs in the caller's thread.
    void release_upload_right();

    // Rights held now, and uploaders waiting (for tests and status pages).
    int32_t running_count();
    size_t waiting_count();

    // How a queued uploader is restarted; tests replace it to watch the order. Null restores
    // Uploader::sync_slices.
    using RestartFunction = void (*)(Uploader*);
    void set_restart_function(RestartFunction fn);

private:
    struct UploaderNode : public base::LinkNode<UploaderNode> {
        explicit UploaderNode(Uploader* u) : uploader(u) {}
        Uploader* uploader;  // not owned
    };

    UploaderManager() = default;
    UploaderManager(const UploaderManager&) = delete;
    UploaderManager& operator=(const UploaderManager&) = delete;

    zthread::Mutex _mutex;
    int32_t _running_cnt = 0;
    base::LinkedList<UploaderNode> _urgent_list;
    base::LinkedList<UploaderNode> _normal_list;
    size_t _waiting_cnt = 0;
    RestartFunction _restart = nullptr;
};

}  // namespace tovrafs
