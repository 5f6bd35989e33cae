// Moving IOBuf bytes to and from descriptors, writers, readers and SSL connections with
// scatter/gather calls: writes gather references, reads fill the blocks an IOPortal keeps.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/iobuf.h"
#include "base/iobuf_block.h"
#include "base/logging.h"

namespace base {

namespace {

// One call never takes more vectors than the system allows (IOV_MAX; more fails with EINVAL).
const size_t kMaxWriteVectors = IOV_MAX < IOBuf::IOBUF_IOV_MAX ? IOV_MAX : IOBuf::IOBUF_IOV_MAX;
const size_t kMaxReadVectors =
    IOV_MAX < IOBuf::MAX_APPEND_IOVEC ? IOV_MAX : IOBuf::MAX_APPEND_IOVEC;

typedef ssize_t (*PositionalFn)(int fd, const iovec* vec, int count, off_t offset);

// Vector after vector; a short transfer ends the loop. `transfer` moves one vector at an offset.
template <typename Transfer>
ssize_t vector_by_vector(const iovec* vec, int count, off_t offset, Transfer transfer) {
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
        const ssize_t rc = transfer(vec[i], offset);
        if (rc <= 0) {
            return total > 0 ? total : rc;
        }
        total += rc;
        offset += rc;
        if (static_cast<size_t>(rc) < vec[i].iov_len) {
            break;
        }
    }
    return total;
}

ssize_t user_preadv(int fd, const iovec* vec, int count, off_t offset) {
    return vector_by_vector(vec, count, offset, [fd](const iovec& one, off_t at) {
        return ::pread(fd, one.iov_base, one.iov_len, at);
    });
}

ssize_t user_pwritev(int fd, const iovec* vec, int count, off_t offset) {
    return vector_by_vector(vec, count, offset, [fd](const iovec& one, off_t at) {
        return ::pwrite(fd, one.iov_base, one.iov_len, at);
    });
}

ssize_t kernel_preadv(int fd, const iovec* vec, int count, off_t offset) {
    return ::preadv(fd, vec, count, offset);
}

ssize_t kernel_pwritev(int fd, const iovec* vec, int count, off_t offset) {
    return ::pwritev(fd, vec, count, offset);
}

PositionalFn choose_preadv() {
    const int fd = ::open("/dev/zero", O_RDONLY);
    if (fd < 0) {
        PLOG(WARNING) << "Fail to open /dev/zero";
        return user_preadv;
    }
    char byte = 0;
    iovec vec = {&byte, 1};
    const ssize_t rc = kernel_preadv(fd, &vec, 1, 0);
    const int saved_errno = errno;
    ::close(fd);
    if (rc < 0) {
        errno = saved_errno;
        PLOG(WARNING) << "The kernel doesn't support SYS_preadv,  use user_preadv instead";
        return user_preadv;
    }
    return kernel_preadv;
}

PositionalFn choose_pwritev() {
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0) {
        PLOG(ERROR) << "Fail to open /dev/null";
        return user_pwritev;
    }
    char byte = 0;
    iovec vec = {&byte, 1};
    const ssize_t rc = kernel_pwritev(fd, &vec, 1, 0);
    const int saved_errno = errno;
    ::close(fd);
    if (rc < 0) {
        errno = saved_errno;
        PLOG(WARNING) << "The kernel doesn't support SYS_pwritev,  use user_pwritev instead";
        return user_pwritev;
    }
    return kernel_pwritev;
}

ssize_t positional_read(int fd, const iovec* vec, int count, off_t offset) {
    static const PositionalFn fn = choose_preadv();
    return fn(fd, vec, count, offset);
}

ssize_t positional_write(int fd, const iovec* vec, int count, off_t offset) {
    static const PositionalFn fn = choose_pwritev();
    return fn(fd, vec, count, offset);
}

// The SSL library reports a would-block condition of the socket underneath as SSL_ERROR_SYSCALL
// with an errno that the BIO layer calls non-fatal.
bool is_ssl_retry(int ssl_error) {
    return ssl_error == SSL_ERROR_SYSCALL && BIO_fd_non_fatal_error(errno) == 1;
}

}  // namespace

// ---- Writing ----

ssize_t IOBuf::pcut_into_file_descriptor(int fd, off_t offset, size_t size_hint) {
    if (empty()) {
        return 0;
    }
    iovec vec[kMaxWriteVectors];
    const size_t nref = std::min(_ref_num(), kMaxWriteVectors);
    size_t nvec = 0;
    size_t total = 0;
    do {
        const BlockRef& r = _ref_at(nvec);
        vec[nvec].iov_base = r.block->data + r.offset;
        vec[nvec].iov_len = r.length;
        total += r.length;
        ++nvec;
    } while (nvec < nref && total < size_hint);
    const ssize_t nw = offset < 0 ? ::writev(fd, vec, static_cast<int>(nvec))
                                  : positional_write(fd, vec, static_cast<int>(nvec), offset);
    if (nw > 0) {
        pop_front(nw);
    }
    return nw;
}

ssize_t IOBuf::cut_into_writer(IWriter* writer, size_t size_hint) {
    if (empty()) {
        return 0;
    }
    iovec vec[kMaxWriteVectors];
    const size_t nref = std::min(_ref_num(), kMaxWriteVectors);
    size_t nvec = 0;
    size_t total = 0;
    do {
        const BlockRef& r = _ref_at(nvec);
        vec[nvec].iov_base = r.block->data + r.offset;
        vec[nvec].iov_len = r.length;
        total += r.length;
        ++nvec;
    } while (nvec < nref && total < size_hint);
    const ssize_t nw = writer->WriteV(vec, static_cast<int>(nvec));
    if (nw > 0) {
        pop_front(nw);
    }
    return nw;
}

ssize_t IOBuf::cut_into_SSL_channel(SSL* ssl, int* ssl_error) {
    *ssl_error = SSL_ERROR_NONE;
    if (empty()) {
        return 0;
    }
    const BlockRef& r = _front_ref();
    const int n = static_cast<int>(std::min<uint32_t>(r.length, INT_MAX));
    // SSL_get_error() reads this thread's error queue: an entry left over from an unrelated call
    // would turn a would-block into a failure.
    ERR_clear_error();
    const int nw = SSL_write(ssl, r.block->data + r.offset, n);
    if (nw > 0) {
        pop_front(nw);
    }
    *ssl_error = SSL_get_error(ssl, nw);
    return nw;
}

namespace {

// Fills vec from the references of the pieces in order; returns the number of vectors.
size_t gather_multiple(IOBuf* const* pieces, size_t count, iovec* vec) {
    size_t nvec = 0;
    for (size_t i = 0; i < count && nvec < kMaxWriteVectors; ++i) {
        const size_t nref = pieces[i]->backing_block_num();
        for (size_t k = 0; k < nref && nvec < kMaxWriteVectors; ++k) {
            const base::StringPiece piece = pieces[i]->backing_block(k);
            vec[nvec].iov_base = const_cast<char*>(piece.data());
            vec[nvec].iov_len = piece.size();
            ++nvec;
        }
    }
    return nvec;
}

// Drops n written bytes from the pieces in order.
void drop_written(IOBuf* const* pieces, size_t count, size_t n) {
    for (size_t i = 0; i < count && n > 0; ++i) {
        n -= pieces[i]->pop_front(n);
    }
}

}  // namespace

ssize_t IOBuf::pcut_multiple_into_file_descriptor(int fd, off_t offset, IOBuf* const* pieces,
                                                  size_t count) {
    if (count == 0) {
        return 0;
    }
    if (count == 1) {
        return pieces[0]->pcut_into_file_descriptor(fd, offset, 1024 * 1024);
    }
    iovec vec[kMaxWriteVectors];
    const size_t nvec = gather_multiple(pieces, count, vec);
    if (nvec == 0) {
        return 0;
    }
    const ssize_t nw = offset < 0 ? ::writev(fd, vec, static_cast<int>(nvec))
                                  : positional_write(fd, vec, static_cast<int>(nvec), offset);
    if (nw > 0) {
        drop_written(pieces, count, nw);
    }
    return nw;
}

ssize_t IOBuf::cut_multiple_into_writer(IWriter* writer, IOBuf* const* pieces, size_t count) {
    if (count == 0) {
        return 0;
    }
    if (count == 1) {
        return pieces[0]->cut_into_writer(writer, 1024 * 1024);
    }
    iovec vec[kMaxWriteVectors];
    const size_t nvec = gather_multiple(pieces, count, vec);
    if (nvec == 0) {
        return 0;
    }
    const ssize_t nw = writer->WriteV(vec, static_cast<int>(nvec));
    if (nw > 0) {
        drop_written(pieces, count, nw);
    }
    return nw;
}

ssize_t IOBuf::cut_multiple_into_SSL_channel(SSL* ssl, IOBuf* const* pieces, size_t count,
                                             int* ssl_error) {
    *ssl_error = SSL_ERROR_NONE;
    ssize_t total = 0;
    bool stopped = false;
    for (size_t i = 0; i < count && !stopped; ++i) {
        IOBuf* piece = pieces[i];
        while (!piece->empty()) {
            const ssize_t rc = piece->cut_into_SSL_channel(ssl, ssl_error);
            if (rc > 0) {
                total += rc;
                continue;
            }
            if (rc < 0) {
                if (*ssl_error == SSL_ERROR_WANT_WRITE || is_ssl_retry(*ssl_error)) {
                    *ssl_error = SSL_ERROR_WANT_WRITE;
                } else {
                    return rc;
                }
            }
            if (total == 0) {
                total = rc;
            }
            stopped = true;
            break;
        }
    }
    BIO* wbio = SSL_get_wbio(ssl);
    if (BIO_wpending(wbio) > 0) {
        const int rc = BIO_flush(wbio);
        if (rc <= 0 && BIO_fd_non_fatal_error(errno) == 0) {
            *ssl_error = SSL_ERROR_SYSCALL;
            return rc;
        }
    }
    return total;
}

// ---- Reading ----

IOPortal::~IOPortal() { return_cached_blocks(); }

IOPortal& IOPortal::operator=(const IOPortal& other) {
    IOBuf::operator=(other);
    return *this;
}

void IOPortal::clear() {
    IOBuf::clear();
    return_cached_blocks();
}

void IOPortal::return_cached_blocks() {
    if (_block != nullptr) {
        iobuf::release_tls_block_chain(_block);
        _block = nullptr;
    }
}

void IOPortal::_append_read_bytes(size_t n) {
    while (n > 0) {
        Block* b = _block;
        const size_t len = std::min(n, b->left_space());
        const BlockRef r = {b->size, static_cast<uint32_t>(len), b};
        _push_back_ref(r);
        b->size += len;
        n -= len;
        if (b->full()) {
            _block = b->portal_next;
            b->portal_next = nullptr;
            b->dec_ref();
        }
    }
}

template <typename ReadFn>
ssize_t IOPortal::_read_into_blocks(size_t max_count, ReadFn read) {
    iovec vec[kMaxReadVectors];
    size_t nvec = 0;
    size_t space = 0;
    Block* prev = nullptr;
    Block* p = _block;
    for (;;) {
        if (p == nullptr) {
            p = iobuf::acquire_tls_block();
            if (p == nullptr) {
                errno = ENOMEM;
                return -1;
            }
            if (prev != nullptr) {
                prev->portal_next = p;
            } else {
                _block = p;
            }
        }
        vec[nvec].iov_base = p->data + p->size;
        vec[nvec].iov_len = std::min(p->left_space(), max_count - space);
        space += vec[nvec].iov_len;
        ++nvec;
        if (space >= max_count || nvec >= kMaxReadVectors) {
            break;
        }
        prev = p;
        p = p->portal_next;
    }
    const ssize_t nr = read(vec, static_cast<int>(nvec));
    if (nr <= 0) {
        if (empty()) {
            return_cached_blocks();
        }
        return nr;
    }
    _append_read_bytes(nr);
    return nr;
}

ssize_t IOPortal::pappend_from_file_descriptor(int fd, off_t offset, size_t max_count) {
    return _read_into_blocks(max_count, [fd, offset](const iovec* vec, int nvec) {
        return offset < 0 ? ::readv(fd, vec, nvec) : positional_read(fd, vec, nvec, offset);
    });
}

ssize_t IOPortal::append_from_reader(IReader* reader, size_t max_count) {
    return _read_into_blocks(max_count, [reader](const iovec* vec, int nvec) {
        return reader->ReadV(vec, nvec);
    });
}

ssize_t IOPortal::append_from_SSL_channel(SSL* ssl, int* ssl_error, size_t max_count) {
    size_t nr = 0;
    int last = 0;
    while (nr < max_count) {
        if (_block == nullptr) {
            _block = iobuf::acquire_tls_block();
            if (_block == nullptr) {
                errno = ENOMEM;
                *ssl_error = SSL_ERROR_SYSCALL;
                return -1;
            }
        }
        const size_t want = std::min(_block->left_space(), max_count - nr);
        ERR_clear_error();
        last = SSL_read(ssl, _block->data + _block->size, static_cast<int>(want));
        *ssl_error = SSL_get_error(ssl, last);
        if (last > 0) {
            _append_read_bytes(last);
            nr += last;
            continue;
        }
        if (last < 0) {
            if (*ssl_error == SSL_ERROR_WANT_READ || is_ssl_retry(*ssl_error)) {
                *ssl_error = SSL_ERROR_WANT_READ;
            } else {
                return last;
            }
        }
        break;
    }
    return nr > 0 ? static_cast<ssize_t>(nr) : last;
}

}  // namespace base
