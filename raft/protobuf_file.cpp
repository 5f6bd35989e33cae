#include "raft/protobuf_file.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <memory>

#include "base/files/file_path.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"

namespace raft {
namespace {

typedef std::unique_ptr<FileAdaptor, DestroyObj<FileAdaptor>> FileHolder;

const size_t kLengthSize = 4;

}  // namespace

ProtoBufFile::ProtoBufFile(const std::string& path, FileSystemAdaptor* fs)
    : _path(path), _fs(fs != nullptr ? fs : default_file_system()) {}

ProtoBufFile::ProtoBufFile(const char* path, FileSystemAdaptor* fs)
    : _path(path), _fs(fs != nullptr ? fs : default_file_system()) {}

ProtoBufFile::~ProtoBufFile() {}

int ProtoBufFile::save(const ::google::protobuf::Message* message, bool sync) {
    const std::string tmp_path = _path + ".tmp";
    base::File::Error error;
    FileHolder file(_fs->open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, nullptr, &error));
    if (file == nullptr) {
        LOG(WARNING) << "open file failed, path: " << _path << ": "
                     << base::File::ErrorToString(error);
        return EIO;
    }
    base::IOBuf body;
    base::IOBufAsZeroCopyOutputStream stream(&body);
    if (!message->SerializeToZeroCopyStream(&stream)) {
        return EIO;
    }
    const uint32_t length_be = htobe32(static_cast<uint32_t>(body.size()));
    base::IOBuf header;
    header.append(&length_be, sizeof(length_be));
    if (file->write(header, 0) != static_cast<ssize_t>(kLengthSize)) {
        LOG(WARNING) << "write len failed, path: " << tmp_path;
        return EIO;
    }
    if (file->write(body, kLengthSize) != static_cast<ssize_t>(body.size())) {
        LOG(WARNING) << "write failed, path: " << tmp_path;
        return EIO;
    }
    if (sync && !file->sync()) {
        LOG(WARNING) << "sync failed, path: " << tmp_path;
        return EIO;
    }
    if (!_fs->rename(tmp_path, _path)) {
        LOG(WARNING) << "rename failed, old: " << tmp_path << " , new: " << _path;
        return EIO;
    }
    if (sync) {
        // The rename lives in the directory: until the directory is flushed a crash may bring the
        // old file back, or no file at all, after the caller was told the message is stored.
        const std::string dir_path = base::FilePath(_path).DirName().value();
        FileHolder dir(_fs->open(dir_path, O_RDONLY | O_CLOEXEC, nullptr, &error));
        if (dir == nullptr || !dir->sync()) {
            LOG(WARNING) << "sync dir failed, path: " << dir_path;
            return EIO;
        }
    }
    return 0;
}

int ProtoBufFile::load(::google::protobuf::Message* message) {
    base::File::Error error;
    FileHolder file(_fs->open(_path, O_RDONLY, nullptr, &error));
    if (file == nullptr) {
        LOG(WARNING) << "open file failed, path: " << _path << ": "
                     << base::File::ErrorToString(error);
        return -1;
    }
    base::IOPortal header;
    if (file->read(&header, 0, kLengthSize) != static_cast<ssize_t>(kLengthSize)) {
        LOG(WARNING) << "read len failed, path: " << _path;
        return -1;
    }
    uint32_t length_be = 0;
    header.copy_to(&length_be, sizeof(length_be));
    const uint32_t length = be32toh(length_be);
    base::IOPortal body;
    // A length with the top bit set is no length any save writes; reading it as a size would ask
    // for gigabytes.
    if (length >= (1u << 31) ||
        file->read(&body, kLengthSize, length) != static_cast<ssize_t>(length)) {
        LOG(WARNING) << "read body failed, path: " << _path;
        return -1;
    }
    base::IOBufAsZeroCopyInputStream stream(body);
    if (!message->ParseFromZeroCopyStream(&stream)) {
        return -1;
    }
    return 0;
}

}  // namespace raft
