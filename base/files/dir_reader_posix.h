// base::DirReaderPosix: lists the entries of one directory with getdents64, without allocating
// and without the C library's directory streams. "." and ".." are listed like any other entry.
// Used by one thread at a time.
//
//   DirReaderPosix reader("/data/log");
//   if (!reader.IsValid()) ...
//   while (reader.Next()) { use(reader.name()); }

#pragma once

#include <stddef.h>

namespace base {

class DirReaderPosix {
public:
    // Opens the directory (O_RDONLY | O_DIRECTORY | O_CLOEXEC); IsValid() tells whether it could.
    explicit DirReaderPosix(const char* directory_path);
    // Closes the directory; a close that fails with anything but EINTR writes the raw ERROR line
    // "Failed to close directory handle".
    ~DirReaderPosix();

    bool IsValid() const { return _fd >= 0; }
    // Moves to the next entry, reading the next batch when the current one is used up. False at
    // the end or on a read error.
    bool Next();
    // The current entry's name; null before the first batch was read.
    const char* name() const;
    // The directory's descriptor, -1 when it could not be opened.
    int fd() const { return _fd; }

private:
    DirReaderPosix(const DirReaderPosix&) = delete;
    void operator=(const DirReaderPosix&) = delete;

    const int _fd;
    // getdents64 needs room for at least one record of the longest name (19 bytes of header and
    // 256 of name), so 512 bytes always make progress.
    alignas(8) unsigned char _buf[512];
    size_t _offset;  // of the current entry in _buf
    size_t _size;    // bytes of records in _buf
};

}  // namespace base
