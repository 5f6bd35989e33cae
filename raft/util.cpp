#include "raft/util.h"

#include <endian.h>
#include <errno.h>
#include <string.h>

#include "base/errno.h"
#include "base/logging.h"
#include "zthread/zthread.h"

namespace raft {
namespace {

void* run_closure(void* arg) {
    google::protobuf::Closure* const done = static_cast<google::protobuf::Closure*>(arg);
    if (done != nullptr) {
        done->Run();
    }
    return nullptr;
}

void start_closure(google::protobuf::Closure* done, zthread_attr_t attr) {
    zthread_t tid;
    const int rc = zthread_start_background(&tid, &attr, run_closure, done);
    if (rc != 0) {
        LOG(ERROR) << "Fail to start zthread, " << berror(rc);
        run_closure(done);
    }
}

}  // namespace

void run_closure_in_zthread(google::protobuf::Closure* done, bool in_pthread) {
    start_closure(done, in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL);
}

void run_closure_in_zthread_nosig(google::protobuf::Closure* done, bool in_pthread) {
    zthread_attr_t attr = in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
    attr.flags |= ZTHREAD_NOSIGNAL;
    start_closure(done, attr);
}

ssize_t file_pread(base::IOPortal* portal, int fd, off_t offset, size_t size) {
    if (static_cast<int64_t>(size) <= 0) {
        return 0;
    }
    off_t position = offset;
    size_t left = size;
    while (left > 0) {
        const ssize_t n = portal->pappend_from_file_descriptor(fd, position, left);
        if (n > 0) {
            left -= n;
            position += n;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            LOG(WARNING) << "read failed, err: " << berror() << " fd: " << fd
                         << " offset: " << offset << " size: " << size;
            return -1;
        }
    }
    return size - left;
}

ssize_t file_pwrite(const base::IOBuf& data, int fd, off_t offset) {
    const size_t size = data.size();
    if (size == 0) {
        return 0;
    }
    base::IOBuf piece(data);
    off_t position = offset;
    size_t left = size;
    while (left > 0) {
        const ssize_t n = piece.pcut_into_file_descriptor(fd, position, left);
        if (n >= 0) {
            left -= n;
            position += n;
        } else if (errno != EINTR) {
            LOG(WARNING) << "write falied, err: " << berror() << " fd: " << fd
                         << " offset: " << offset << " size: " << size;
            return -1;
        }
    }
    return size;
}

namespace {

const size_t kSegHeaderSize = 12;

void encode_seg_header(uint64_t offset, uint32_t len, char* header) {
    const uint64_t offset_be = htobe64(offset);
    const uint32_t len_be = htobe32(len);
    memcpy(header, &offset_be, 8);
    memcpy(header + 8, &len_be, 4);
}

}  // namespace

void FileSegData::append(const base::IOBuf& data, uint64_t offset) {
    const uint32_t len = static_cast<uint32_t>(data.size());
    // An empty piece would open a segment whose header close() never writes.
    if (len == 0) {
        return;
    }
    if (_seg_offset != 0 && offset == _seg_offset + _seg_len) {
        _seg_len += len;
        _data.append(data);
        return;
    }
    close();
    _seg_offset = offset;
    _seg_len = len;
    _seg_header = _data.reserve(kSegHeaderSize);
    CHECK(_seg_header != base::IOBuf::INVALID_AREA);
    _data.append(data);
}

void FileSegData::append(const void* data, uint64_t offset, uint32_t len) {
    base::IOBuf piece;
    piece.append(data, len);
    append(piece, offset);
}

void FileSegData::close() {
    if (_seg_len != 0) {
        char seg_header[kSegHeaderSize];
        encode_seg_header(_seg_offset, _seg_len, seg_header);
        CHECK(0 == _data.unsafe_assign(_seg_header, seg_header));
    }
    _seg_offset = 0;
    _seg_len = 0;
}

ssize_t FileSegData::next(uint64_t* offset, base::IOBuf* data) {
    data->clear();
    if (_data.empty()) {
        return 0;
    }
    char header[kSegHeaderSize] = {0};
    const size_t header_len = _data.cutn(header, sizeof(header));
    uint64_t offset_be;
    uint32_t len_be;
    memcpy(&offset_be, header, 8);
    memcpy(&len_be, header + 8, 4);
    const uint32_t seg_len = be32toh(len_be);
    if (header_len != sizeof(header) || seg_len == 0 || _data.size() < seg_len) {
        // A short stream must not pass for a complete one: the reader would write a file with
        // bytes missing and call it copied.
        LOG(ERROR) << "Corrupted file segment stream, header_len: " << header_len
                   << " seg_len: " << seg_len << " body_len: " << _data.size();
        _data.clear();
        return -1;
    }
    *offset = be64toh(offset_be);
    _data.cutn(data, seg_len);
    return seg_len;
}

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace raft
