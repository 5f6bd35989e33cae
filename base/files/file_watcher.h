// base::FileWatcher: tells a poller whether one file was created, changed or deleted since it last
// looked, by comparing the file's modification time.
//
// It holds no thread and no notification handle: the caller polls with check_and_consume(). One
// watcher belongs to one poller; it has no lock. A change within one tick of the file system's
// time stamps can go unseen, as can a change that restores the old modification time.

#pragma once

#include <stdint.h>

#include <string>

namespace base {

class FileWatcher {
public:
    enum Change {
        DELETED = -1,   // gone, but existed when last consumed
        UNCHANGED = 0,  // same modification time, or still absent
        UPDATED = 1,    // the modification time differs from the one last consumed
        CREATED = 2,    // exists now and did not when last consumed
    };

    // Microseconds since the epoch; -1 stands for a file that does not exist.
    typedef int64_t Timestamp;

    FileWatcher();

    // Watches file_path, taking its present state as the baseline. Returns 0, or -1 for a null
    // path or a watcher that already has one (the first path stays).
    int init(const char* file_path);

    // Watches file_path as if it did not exist yet: an existing file is reported CREATED by the
    // first check. Looks at nothing on disk. Returns 0, or -1 as init().
    int init_from_not_exist(const char* file_path);

    // The change since the last consumed state; when new_timestamp is not null it receives the
    // file's time now (-1 when absent). Never changes the watcher.
    Change check(Timestamp* new_timestamp) const;

    // check(), then make the new state the baseline unless the result is UNCHANGED. When
    // last_timestamp is not null it receives the baseline that was replaced, for restore().
    Change check_and_consume(Timestamp* last_timestamp = nullptr);

    // Sets the baseline, for instance back to what check_and_consume() gave in last_timestamp
    // when the caller failed to act on the change and wants to see it again.
    void restore(Timestamp timestamp);

    const char* filepath() const { return _file_path.c_str(); }

private:
    std::string _file_path;
    Timestamp _last_ts;
};

}  // namespace base
