#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/iobuf.h"

namespace {

using base::IOBuf;
using base::IOPortal;

template <typename Body>
void RunInFreshThread(Body body) {
    std::thread t(body);
    t.join();
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

// A buffer of n references of `piece_size` bytes each, every one in a block of its own.
IOBuf ManyReferences(size_t n, size_t piece_size, std::string* content) {
    IOBuf buf;
    for (size_t i = 0; i < n; ++i) {
        const std::string piece = RandomBytes(piece_size, static_cast<unsigned>(i));
        void* copy = malloc(piece_size);
        memcpy(copy, piece.data(), piece_size);
        buf.append_user_data(copy, piece_size, nullptr);
        content->append(piece);
    }
    return buf;
}

// A temporary file removed at the end of the test.
class TempFile {
public:
    TempFile() {
        char path[] = "/tmp/iobuf_io_test.XXXXXX";
        _fd = mkstemp(path);
        _path = path;
    }
    ~TempFile() {
        close(_fd);
        unlink(_path.c_str());
    }
    int fd() const { return _fd; }
    std::string contents() const {
        std::string s;
        char chunk[65536];
        off_t offset = 0;
        ssize_t n;
        while ((n = pread(_fd, chunk, sizeof(chunk), offset)) > 0) {
            s.append(chunk, n);
            offset += n;
        }
        return s;
    }

private:
    int _fd;
    std::string _path;
};

// Both ends of a socket pair, with send and receive time-outs so that no test can hang.
class SocketPair {
public:
    SocketPair() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, _fds));
        timeval timeout = {10, 0};
        for (int fd : _fds) {
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        }
    }
    ~SocketPair() {
        close(_fds[0]);
        close(_fds[1]);
    }
    int first() const { return _fds[0]; }
    int second() const { return _fds[1]; }

private:
    int _fds[2];
};

// Records what each WriteV call was given and takes at most `accept` bytes of it.
class RecordingWriter : public base::IWriter {
public:
    explicit RecordingWriter(size_t accept) : _accept(accept) {}
    ssize_t WriteV(const iovec* iov, int iovcnt) override {
        if (iovcnt > IOV_MAX) {
            errno = EINVAL;
            return -1;
        }
        calls.push_back(iovcnt);
        size_t taken = 0;
        for (int i = 0; i < iovcnt && taken < _accept; ++i) {
            const size_t n = std::min(iov[i].iov_len, _accept - taken);
            written.append(static_cast<const char*>(iov[i].iov_base), n);
            taken += n;
        }
        return static_cast<ssize_t>(taken);
    }
    std::vector<int> calls;
    std::string written;

private:
    size_t _accept;
};

TEST(IOBufIOTest, TenMegabytesPassThroughSocketPairAndPortal) {
    const std::string content = RandomBytes(10 * 1024 * 1024, 7);
    SocketPair in;   // sender -> echo
    SocketPair out;  // echo -> receiver
    std::thread sender([&] {
        IOBuf buf;
        buf.append(content);
        while (!buf.empty()) {
            if (buf.cut_into_file_descriptor(in.first()) < 0 && errno != EINTR) {
                ADD_FAILURE() << "write: " << strerror(errno);
                break;
            }
        }
        shutdown(in.first(), SHUT_WR);
    });
    std::thread echo([&] {
        IOPortal portal;
        for (;;) {
            const ssize_t nr = portal.append_from_file_descriptor(in.second(), 1024 * 1024);
            if (nr == 0) {
                break;
            }
            if (nr < 0 && errno != EINTR) {
                ADD_FAILURE() << "read: " << strerror(errno);
                break;
            }
            while (!portal.empty()) {
                if (portal.cut_into_file_descriptor(out.first()) < 0 && errno != EINTR) {
                    ADD_FAILURE() << "echo: " << strerror(errno);
                    return;
                }
            }
        }
        shutdown(out.first(), SHUT_WR);
    });
    IOPortal received;
    for (;;) {
        const ssize_t nr = received.append_from_file_descriptor(out.second(), 512 * 1024);
        if (nr == 0) {
            break;
        }
        if (nr < 0 && errno != EINTR) {
            ADD_FAILURE() << "receive: " << strerror(errno);
            break;
        }
    }
    sender.join();
    echo.join();
    ASSERT_EQ(content.size(), received.length());
    EXPECT_TRUE(received.equals(content));
}

TEST(IOBufIOTest, WritesOfMoreReferencesThanOneCallTakesAreSplit) {
    std::string content;
    IOBuf buf = ManyReferences(IOV_MAX + 300, 10, &content);
    TempFile file;
    std::vector<ssize_t> results;
    while (!buf.empty()) {
        const ssize_t nw = buf.cut_into_file_descriptor(file.fd(), (size_t)-1);
        ASSERT_GT(nw, 0) << strerror(errno);
        results.push_back(nw);
    }
    ASSERT_GT(results.size(), 1u);
    EXPECT_EQ(static_cast<ssize_t>(IOBuf::IOBUF_IOV_MAX * 10), results[0]);
    EXPECT_EQ(content, file.contents());

    // The same through a writer, and with several buffers at once.
    std::string content2;
    IOBuf pieces[3] = {ManyReferences(700, 3, &content2), ManyReferences(700, 5, &content2),
                       ManyReferences(10, 7, &content2)};
    IOBuf* const pointers[3] = {&pieces[0], &pieces[1], &pieces[2]};
    RecordingWriter writer((size_t)-1);
    while (!pieces[2].empty()) {
        ASSERT_GT(IOBuf::cut_multiple_into_writer(&writer, pointers, 3), 0);
    }
    EXPECT_EQ(content2, writer.written);
    for (int calls : writer.calls) {
        EXPECT_LE(calls, static_cast<int>(IOBuf::IOBUF_IOV_MAX));
    }

    TempFile file2;
    std::string content3;
    IOBuf more[2] = {ManyReferences(IOV_MAX, 4, &content3), ManyReferences(IOV_MAX, 6, &content3)};
    IOBuf* const more_pointers[2] = {&more[0], &more[1]};
    while (!more[1].empty()) {
        ASSERT_GT(IOBuf::cut_multiple_into_file_descriptor(file2.fd(), more_pointers, 2), 0)
            << strerror(errno);
    }
    EXPECT_EQ(content3, file2.contents());
}

TEST(IOBufIOTest, SizeHintBoundsTheGatheredReferences) {
    std::string content;
    IOBuf buf = ManyReferences(10, 100, &content);
    RecordingWriter writer((size_t)-1);
    EXPECT_EQ(300, buf.cut_into_writer(&writer, 250));
    EXPECT_EQ(3, writer.calls.back());
    EXPECT_EQ(100, buf.cut_into_writer(&writer, 0));  // at least one reference
    EXPECT_EQ(content.substr(400), buf.to_string());
    EXPECT_EQ(0, IOBuf().cut_into_writer(&writer));
    EXPECT_EQ(2u, writer.calls.size());
}

TEST(IOBufIOTest, ShortWritesDropExactlyTheWrittenBytes) {
    std::string content;
    IOBuf buf = ManyReferences(4, 10, &content);
    RecordingWriter writer(15);  // ends in the middle of the second reference
    EXPECT_EQ(15, buf.cut_into_writer(&writer));
    EXPECT_EQ(content.substr(15), buf.to_string());
    EXPECT_EQ(content.substr(0, 15), writer.written);

    std::string first, second, third;
    IOBuf pieces[3] = {ManyReferences(2, 10, &first), ManyReferences(2, 10, &second),
                       ManyReferences(1, 10, &third)};
    IOBuf* const pointers[3] = {&pieces[0], &pieces[1], &pieces[2]};
    RecordingWriter half(30);  // all of the first, half of the second
    EXPECT_EQ(30, IOBuf::cut_multiple_into_writer(&half, pointers, 3));
    EXPECT_TRUE(pieces[0].empty());
    EXPECT_EQ(second.substr(10), pieces[1].to_string());
    EXPECT_EQ(third, pieces[2].to_string());
}

TEST(IOBufIOTest, FailedWriteKeepsTheBufferAndErrno) {
    IOBuf buf;
    buf.append("unsent");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(-1, buf.cut_into_file_descriptor(fds[1]));
    EXPECT_EQ(EPIPE, errno);
    EXPECT_EQ("unsent", buf.to_string());
    close(fds[1]);
}

TEST(IOBufIOTest, PositionalWritesAndReads) {
    TempFile file;
    IOBuf buf;
    buf.append("0123456789");
    ASSERT_EQ(10, buf.pcut_into_file_descriptor(file.fd(), 5));
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(std::string(5, '\0') + "0123456789", file.contents());
    // The descriptor's own position is not moved by positional calls.
    EXPECT_EQ(0, lseek(file.fd(), 0, SEEK_CUR));

    IOPortal portal;
    EXPECT_EQ(4, portal.pappend_from_file_descriptor(file.fd(), 8, 4));
    EXPECT_EQ(3, portal.pappend_from_file_descriptor(file.fd(), 12, 100));
    EXPECT_EQ("3456789", portal.to_string());
    EXPECT_EQ(0, portal.pappend_from_file_descriptor(file.fd(), 15, 100));
    EXPECT_EQ("3456789", portal.to_string());

    std::string content;
    IOBuf a = ManyReferences(3, 4, &content);
    IOBuf b = ManyReferences(3, 4, &content);
    IOBuf* const pointers[2] = {&a, &b};
    EXPECT_EQ(24, IOBuf::pcut_multiple_into_file_descriptor(file.fd(), 100, pointers, 2));
    EXPECT_EQ(content, file.contents().substr(100));
}

// Fills every vector it is given completely, recording the vector lengths.
class FillingReader : public base::IReader {
public:
    ssize_t ReadV(const iovec* iov, int iovcnt) override {
        lengths.clear();
        ssize_t total = 0;
        for (int i = 0; i < iovcnt; ++i) {
            memset(iov[i].iov_base, 'r', iov[i].iov_len);
            lengths.push_back(iov[i].iov_len);
            total += iov[i].iov_len;
        }
        return total;
    }
    std::vector<size_t> lengths;
};

TEST(IOBufIOTest, PortalReadsIntoBlocksItKeeps) {
    RunInFreshThread([] {
        const int64_t blocks_before = IOBuf::block_count();
        FillingReader reader;
        IOPortal portal;
        EXPECT_EQ(10000, portal.append_from_reader(&reader, 10000));
        EXPECT_EQ((std::vector<size_t>{IOBuf::DEFAULT_PAYLOAD, 10000 - IOBuf::DEFAULT_PAYLOAD}),
                  reader.lengths);
        EXPECT_EQ(2u, portal.backing_block_num());
        EXPECT_EQ(blocks_before + 2, IOBuf::block_count());

        // The partly filled second block takes the next read; the next read continues it.
        EXPECT_EQ(100, portal.append_from_reader(&reader, 100));
        EXPECT_EQ((std::vector<size_t>{100}), reader.lengths);
        EXPECT_EQ(2u, portal.backing_block_num());
        EXPECT_EQ(std::string(10100, 'r'), portal.to_string());

        // Many blocks per call, but never more than MAX_APPEND_IOVEC.
        EXPECT_EQ(static_cast<ssize_t>(IOBuf::DEFAULT_PAYLOAD * IOBuf::MAX_APPEND_IOVEC - 10100 +
                                       IOBuf::DEFAULT_PAYLOAD),
                  portal.append_from_reader(&reader, 100 * 1024 * 1024));
        EXPECT_EQ(IOBuf::MAX_APPEND_IOVEC, reader.lengths.size());
    });
}

TEST(IOBufIOTest, EndOfFileReturnsBlocksOnlyOfAnEmptyPortal) {
    RunInFreshThread([] {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(3, write(fds[1], "abc", 3));
        close(fds[1]);

        IOPortal holding;
        EXPECT_EQ(3, holding.append_from_file_descriptor(fds[0], 100));
        EXPECT_EQ(0, holding.append_from_file_descriptor(fds[0], 100));
        EXPECT_EQ(0, base::iobuf::get_tls_block_count());  // the portal keeps its block

        IOPortal empty;
        EXPECT_EQ(0, empty.append_from_file_descriptor(fds[0], 100));
        EXPECT_EQ(1, base::iobuf::get_tls_block_count());  // given back to this thread

        holding.clear();
        EXPECT_EQ(2, base::iobuf::get_tls_block_count());
        EXPECT_EQ(-1, holding.append_from_file_descriptor(-1, 100));
        EXPECT_EQ(EBADF, errno);
        close(fds[0]);
    });
}

}  // namespace
