// raft::ProtoBufFile: the one reader and writer of meta files, which hold exactly one protobuf
// message behind its length (4 bytes, big-endian, below 2^31) and nothing else.
//
// A save writes path + ".tmp" and renames it over the target, so a reader finds the whole old
// message or the whole new one; a synced save also flushes the file before the rename and the
// directory after it, so after a crash the new message is there once save() returned. Every file
// operation goes through the FileSystemAdaptor given at construction.
//
// No lock: each meta file has one owner, which serialises the saves and loads of its path.

#pragma once

#include <string>

#include <google/protobuf/message.h>

#include "base/memory/scoped_refptr.h"
#include "raft/file_system_adaptor.h"

namespace raft {

class ProtoBufFile {
public:
    // Keeps the path and a reference on fs (the default adaptor when null). Touches no disk.
    ProtoBufFile(const std::string& path, FileSystemAdaptor* fs = nullptr);
    ProtoBufFile(const char* path, FileSystemAdaptor* fs = nullptr);
    ~ProtoBufFile();

    // Stores *message. 0, or EIO after a WARNING line (never -1); the old file then stays whole
    // and a leftover ".tmp" may stay beside it. With sync the file is flushed before the rename
    // and its directory after it.
    int save(const ::google::protobuf::Message* message, bool sync);

    // Replaces *message with the stored one. 0, or -1: for a failed open after a WARNING line with
    // errno as the open left it (ENOENT: never written), for a short file after a WARNING line,
    // for a body that does not parse as *message's type without a line.
    int load(::google::protobuf::Message* message);

private:
    ProtoBufFile(const ProtoBufFile&) = delete;
    void operator=(const ProtoBufFile&) = delete;

    std::string _path;
    scoped_refptr<FileSystemAdaptor> _fs;
};

}  // namespace raft
