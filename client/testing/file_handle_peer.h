// FileHandleTestPeer: looks at and sets up a FileHandle's private state in the client's tests.
//
// mark_stored stands in for a finished upload of the whole file, so that tests without an object
// store can close handles that hold written data and can make slice cache files droppable. Every
// call takes the handle's mutex.

#pragma once

#include <stdint.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "client/block_cache.h"
#include "client/file_handle.h"

namespace tovrafs {

class FileHandleTestPeer {
public:
    // The file as if every slice had been uploaded and the record committed: memory blocks clean,
    // slices unchanged (block-mode slices with an etag), the stable size the current size.
    static void mark_stored(FileHandle* fh) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        for (auto& entry : fh->_block_map) {
            entry.second->set_version(0);
        }
        for (size_t i = 0; i < fh->_slice_list.size(); ++i) {
            SliceInfo* slice = fh->_slice_list[i];
            if (slice == nullptr) {
                continue;
            }
            for (int b = 0; b < 32; ++b) {
                if (slice->status(b) == BLOCK_STATUS_TYPE_HOLE) {
                    slice->set_status(b, BLOCK_STATUS_TYPE_REMOTE);
                }
            }
            fh->record_slice_uploaded(static_cast<int>(i));
            // A committed cache-mode file has no pending parts; a block-mode slice is an object.
            if (!fh->_block_mode) {
                slice->etag.clear();
            } else if (slice->etag.empty()) {
                slice->etag = "stored-" + std::to_string(i);
            }
        }
        fh->_attr.size = static_cast<int64_t>(fh->_file_size);
        fh->_file_changed = false;
    }

    struct SliceView {
        bool present = false;
        bool changed = false;
        int fd = -1;
        uint32_t id = 0;
        std::string etag;
        uint64_t status_word = 0;
        std::string cache_path;
    };

    static SliceView slice(FileHandle* fh, int idx) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        SliceView view;
        if (static_cast<size_t>(idx) >= fh->_slice_list.size() || fh->_slice_list[idx] == nullptr) {
            return view;
        }
        const SliceInfo* s = fh->_slice_list[idx];
        view.present = true;
        view.changed = s->changed;
        view.fd = s->fd;
        view.id = s->id;
        view.etag = s->etag;
        view.status_word = s->_block_status_list;
        view.cache_path = fh->slice_cache_path(idx);
        return view;
    }

    // Memory blocks of the handle, by block start: {bytes held, version}.
    static std::map<int64_t, std::pair<uint32_t, uint32_t>> blocks(FileHandle* fh) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        std::map<int64_t, std::pair<uint32_t, uint32_t>> result;
        for (const auto& entry : fh->_block_map) {
            result[entry.first] = {entry.second->block_size(), entry.second->version()};
        }
        return result;
    }

    // Marks the file as holding changes not yet stored (or not).
    static void set_file_changed(FileHandle* fh, bool changed) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        fh->_file_changed = changed;
    }

    // Starts the block-mode etag listing as a read of a slice without etag does.
    static void start_etag_fetch(FileHandle* fh, uint64_t ino, int64_t off, int64_t fsize) {
        {
            std::lock_guard<zthread::Mutex> guard(fh->_mutex);
            fh->_fetching_etags = true;
        }
        fh->fetch_etag_list(ino, off, fsize);
    }
    static bool fetching_etags(FileHandle* fh) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        return fh->_fetching_etags;
    }
    // The stored record's inode, as an open or a commit would set it.
    static void set_inode(FileHandle* fh, uint64_t ino) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        fh->_attr.ino = static_cast<int64_t>(ino);
    }
    static std::string etag(FileHandle* fh) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        return fh->_attr.etag;
    }
    static bool file_changed(FileHandle* fh) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        return fh->_file_changed;
    }
    // Registers fd as an append descriptor whose lease has expired (flags -1).
    static void add_expired_append_fd(FileHandle* fh, int fd) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        fh->_fd_map.emplace(fd, FdInfo(fd, -1));
    }
    static Uploader* uploader(FileHandle* fh) { return fh->_uploader; }

    // Waits (at most timeout_ms) until the handle's last close has dropped its local state, which
    // the close of an unchanged file does in the background; whether it did.
    static bool wait_stale(FileHandle* fh, int timeout_ms = 10000) {
        for (int waited = 0; waited < timeout_ms; ++waited) {
            if (cache_path(fh) == FileHandle::STALED_HANDLE) {
                return true;
            }
            usleep(1000);
        }
        return cache_path(fh) == FileHandle::STALED_HANDLE;
    }

    static std::string cache_path(FileHandle* fh) {
        std::lock_guard<zthread::Mutex> guard(fh->_mutex);
        return fh->_cache_path;
    }
};

}  // namespace tovrafs
