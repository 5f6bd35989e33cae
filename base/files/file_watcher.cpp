#include "base/files/file_watcher.h"

#include <sys/stat.h>

namespace base {

static const FileWatcher::Timestamp kNonExistentTimestamp = -1;

FileWatcher::FileWatcher() : _last_ts(kNonExistentTimestamp) {}

int FileWatcher::init(const char* file_path) {
    if (init_from_not_exist(file_path) != 0) {
        return -1;
    }
    check_and_consume(nullptr);
    return 0;
}

int FileWatcher::init_from_not_exist(const char* file_path) {
    if (file_path == nullptr || !_file_path.empty()) {
        return -1;
    }
    _file_path = file_path;
    return 0;
}

FileWatcher::Change FileWatcher::check(Timestamp* new_timestamp) const {
    Timestamp now_timestamp = kNonExistentTimestamp;
    Change change = UNCHANGED;
    struct stat file_stat;
    if (stat(_file_path.c_str(), &file_stat) != 0) {
        change = _last_ts != kNonExistentTimestamp ? DELETED : UNCHANGED;
    } else {
        now_timestamp = static_cast<Timestamp>(file_stat.st_mtim.tv_sec) * 1000000 +
                        file_stat.st_mtim.tv_nsec / 1000;
        if (_last_ts == kNonExistentTimestamp) {
            change = CREATED;
        } else if (now_timestamp != _last_ts) {
            change = UPDATED;
        }
    }
    if (new_timestamp != nullptr) {
        *new_timestamp = now_timestamp;
    }
    return change;
}

FileWatcher::Change FileWatcher::check_and_consume(Timestamp* last_timestamp) {
    Timestamp new_timestamp;
    const Change change = check(&new_timestamp);
    if (last_timestamp != nullptr) {
        *last_timestamp = _last_ts;
    }
    if (change != UNCHANGED) {
        _last_ts = new_timestamp;
    }
    return change;
}

void FileWatcher::restore(Timestamp timestamp) { _last_ts = timestamp; }

}  // namespace base
