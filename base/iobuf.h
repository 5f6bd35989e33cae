// base::IOBuf: a non-contiguous byte buffer made of references into reference-counted blocks.
//
// Copying a buffer, cutting bytes from its front into another buffer and appending one buffer to
// another share blocks and never copy bytes; only the entry points that take or give plain memory
// copy. Small appends from one thread fill a block shared by every buffer of that thread, so many
// small messages pack into few blocks.
//
// Threads: one IOBuf must not be used from two threads at once. Buffers that share blocks may be
// used, copied and destroyed in different threads: block counts are atomic and bytes once handed
// out are never written again (unsafe_assign() into bytes the same buffer reserved excepted).
//
// Failures: appends return -1 when a block cannot be allocated (bytes placed before stay); nothing
// is logged then. Misuse that points at corrupted memory is logged at FATAL severity with a stack
// trace; the process ends only when the logging front end is told to crash on FATAL logs.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <ostream>
#include <string>

#include "base/strings/string_piece.h"

// OpenSSL's connection type, declared the way <openssl/types.h> does so that users of IOBuf need
// not include OpenSSL.
struct ssl_st;
typedef struct ssl_st SSL;

namespace base {

// iovec whose base points at read-only bytes.
struct const_iovec {
    const void* iov_base;
    size_t iov_len;
};

// Destination of cut_into_writer(): WriteV has the contract of writev(2).
class IWriter {
public:
    virtual ~IWriter() {}
    virtual ssize_t WriteV(const iovec* iov, int iovcnt) = 0;
};

// Source of IOPortal::append_from_reader(): ReadV has the contract of readv(2).
class IReader {
public:
    virtual ~IReader() {}
    virtual ssize_t ReadV(const iovec* iov, int iovcnt) = 0;
};

class IOBuf {
    friend class IOPortal;
    friend class IOBufAsZeroCopyInputStream;
    friend class IOBufAsZeroCopyOutputStream;
    friend class IOBufBytesIterator;
    friend class SingleIOBuf;

public:
    static constexpr size_t DEFAULT_BLOCK_SIZE = 8192;
    static constexpr size_t BLOCK_SIZE = DEFAULT_BLOCK_SIZE;
    static constexpr size_t DEFAULT_PAYLOAD = DEFAULT_BLOCK_SIZE - 32;
    static constexpr size_t MAX_BLOCK_SIZE = 65536;
    static constexpr size_t MAX_PAYLOAD = MAX_BLOCK_SIZE - 32;
    // First capacity of a reference ring.
    static constexpr size_t INITIAL_CAP = 32;
    // Most references gathered into one write call.
    static constexpr size_t IOBUF_IOV_MAX = 256;
    // Most blocks filled by one read call.
    static constexpr size_t MAX_APPEND_IOVEC = 64;
    // A block handed back to a thread that already caches this many is freed instead.
    static constexpr int MAX_BLOCKS_PER_THREAD = 8;

    // Header of a block of memory; defined in base/iobuf_block.h for the code that manages blocks.
    struct Block;

    // One counted reference to `length` bytes starting `offset` bytes into a block's payload.
    struct BlockRef {
        uint32_t offset;
        uint32_t length;
        Block* block;
    };

    // Up to two references, kept in place. Empty when refs[0].block is null; refs[1] is used
    // only when refs[0] is.
    struct SmallView {
        BlockRef refs[2];
    };

    // Three or more references in a ring whose capacity is a power of two (at least 32).
    struct BigView {
        int32_t magic;  // always -1: tells the views apart, a small view's first word is below 2^31
        uint32_t start;
        BlockRef* refs;
        uint32_t nref;
        uint32_t cap_mask;
        size_t nbytes;

        const BlockRef& ref_at(uint32_t i) const { return refs[(start + i) & cap_mask]; }
        BlockRef& ref_at(uint32_t i) { return refs[(start + i) & cap_mask]; }
        uint32_t capacity() const { return cap_mask + 1; }
    };

    // Marks a buffer whose references may be taken over without touching their counts; the
    // operations taking one leave the source empty.
    struct Movable {
        explicit Movable(IOBuf& v) : _v(&v) {}
        IOBuf& value() const { return *_v; }

    private:
        IOBuf* _v;
    };

    // Place of bytes handed out by reserve(): bits 45-63 the reference index, bits 30-44 the
    // offset within that reference, bits 0-29 the size. 0 is never a valid area.
    typedef uint64_t Area;
    static constexpr Area INVALID_AREA = 0;

    IOBuf();
    IOBuf(const IOBuf& other);
    IOBuf(const Movable& other);
    ~IOBuf() { clear(); }
    IOBuf& operator=(const IOBuf& other);
    IOBuf& operator=(const Movable& other);
    // Clear, then append the text.
    IOBuf& operator=(const char* text);
    IOBuf& operator=(const std::string& text);

    void swap(IOBuf& other);
    // Releases every reference; the buffer is an empty small view afterwards.
    void clear();
    Movable movable() { return Movable(*this); }

    // ---- Size and inspection ----

    size_t length() const { return _small() ? _sv.refs[0].length + _sv.refs[1].length : _bv.nbytes; }
    size_t size() const { return length(); }
    bool empty() const { return _small() ? _sv.refs[0].block == nullptr : _bv.nbytes == 0; }
    // Number of references.
    size_t backing_block_num() const { return _ref_num(); }
    // Bytes of reference i; an empty piece (null, 0) when i is out of range.
    base::StringPiece backing_block(size_t i) const;
    void backing_block(size_t i, base::StringPiece* piece) const { *piece = backing_block(i); }
    // First byte, null when empty.
    const void* fetch1() const;
    // The first n bytes: a pointer into the first block when it holds them, else they are copied
    // into aux (which must have room for n) and aux is returned. Null when n is 0 or above length.
    const void* fetch(void* aux, size_t n) const;
    bool equals(const base::StringPiece& text) const;
    bool equals(const IOBuf& other) const;
    std::string to_string() const;

    // ---- Appending ----

    // Shares every reference of other.
    void append(const IOBuf& other);
    // Takes over other's references; other ends empty.
    void append(const Movable& other);
    // The forms below copy bytes into the calling thread's shared block. 0, or -1 when a block
    // cannot be allocated or the data pointer is null.
    int push_back(char c);
    int append(const void* data, size_t count);
    int append(const char* text);
    int append(const std::string& text) { return append(text.data(), text.size()); }
    int append(const base::StringPiece& text) { return append(text.data(), text.size()); }
    // The bytes of n vectors in order; n = 0 returns 0.
    int appendv(const const_iovec vec[], size_t n);
    int appendv(const iovec vec[], size_t n) {
        return appendv(reinterpret_cast<const const_iovec*>(vec), n);
    }
    // Appends the caller's memory without copying. The block owns it from now on: deleter(data)
    // runs once, when the last buffer sharing it lets go (a null deleter means free; size 0 runs
    // it at once and appends nothing). -1 when size exceeds 2^32 - 101 (logged at FATAL
    // severity) or the header cannot be allocated; the memory stays the caller's then.
    int append_user_data(void* data, size_t size, void (*deleter)(void*));
    // Shortens by pop_back() or lengthens with bytes of value c.
    int resize(size_t n) { return resize(n, '\0'); }
    int resize(size_t n, char c);
    // Appends n uninitialised bytes and returns where they are, for unsafe_assign(). Returns
    // INVALID_AREA for n = 0, when a block cannot be had (bytes reserved so far stay), or when the
    // place does not fit an Area (logged; the bytes stay reserved).
    Area reserve(size_t n);
    // Writes the area's size bytes from data into the place reserve() gave. 0, or -1 for an
    // invalid area or null data, or when the buffer lost bytes of the area since (logged at FATAL
    // severity with a stack trace; the bytes that still fit are written).
    int unsafe_assign(Area area, const void* data);

    // ---- Removing from the front or back ----

    // Remove n bytes (all when n >= length); return the number removed.
    size_t pop_front(size_t n);
    size_t pop_back(size_t n);
    // Removes the first byte into *c; false when empty.
    bool cut1(char* c);
    // Move the first min(n, length) bytes to the end of out by reference; return the count.
    size_t cutn(IOBuf* out, size_t n);
    // Copy and remove the first min(n, length) bytes; return the count.
    size_t cutn(void* out, size_t n);
    // Append the first min(n, length) bytes to the string and remove them; return the count.
    size_t cutn(std::string* out, size_t n);
    // Moves the bytes before the first occurrence of delim to out and drops the delimiter: 0.
    // -1 when delim is not found, is empty or longer than 8 bytes; nothing changes then.
    int cut_until(IOBuf* out, const char* delim);
    int cut_until(IOBuf* out, const std::string& delim);

    // ---- Copying out; n is a maximum count, pos a starting byte ----

    // Share up to n bytes from pos onward to the end of buf; return the count.
    size_t append_to(IOBuf* buf, size_t n = (size_t)-1L, size_t pos = 0) const;
    // Replace buf's contents with up to n bytes from pos; return the count.
    size_t copy_to(IOBuf* buf, size_t n = (size_t)-1L, size_t pos = 0) const;
    size_t copy_to(void* dest, size_t n = (size_t)-1L, size_t pos = 0) const;
    // Resize the string to the count and fill it; pos at or beyond the end returns 0 and leaves
    // the string untouched.
    size_t copy_to(std::string* s, size_t n = (size_t)-1L, size_t pos = 0) const;
    // Same count rule; the bytes go behind the string's contents.
    size_t append_to(std::string* s, size_t n = (size_t)-1L, size_t pos = 0) const;
    // copy_to() then a NUL behind the copied bytes; dest needs room for the count plus one.
    size_t copy_to_cstr(char* dest, size_t n = (size_t)-1L, size_t pos = 0) const;
    size_t copy(void* dest, size_t n) const { return copy_to(dest, n, 0); }
    size_t copy(std::string* s, size_t n) const { return copy_to(s, n, 0); }
    size_t copy_cstr(char* dest, size_t n) const { return copy_to_cstr(dest, n, 0); }

    // ---- Writing to descriptors, writers and SSL connections ----
    //
    // Each gathers references from the front into one call and drops what was written. Results:
    // the bytes written, or the failing call's result (0 or negative, errno set). An empty buffer
    // returns 0 without a call. A buffer with more references than one call may take is written
    // by calling again: the rest stays in the buffer.

    // Gathers references (at most IOBUF_IOV_MAX, at least one) until they hold size_hint bytes,
    // then writev() when offset < 0, else a positional write at offset.
    ssize_t pcut_into_file_descriptor(int fd, off_t offset = -1, size_t size_hint = 1024 * 1024);
    ssize_t cut_into_file_descriptor(int fd, size_t size_hint = 1024 * 1024) {
        return pcut_into_file_descriptor(fd, -1, size_hint);
    }
    ssize_t cut_into_writer(IWriter* writer, size_t size_hint = 1024 * 1024);
    // SSL_write() of the first reference. *ssl_error gets SSL_get_error() of the result.
    ssize_t cut_into_SSL_channel(SSL* ssl, int* ssl_error);
    // One call over the references of all pieces in order (at most IOBUF_IOV_MAX); the written
    // bytes are dropped from the pieces in order.
    static ssize_t pcut_multiple_into_file_descriptor(int fd, off_t offset, IOBuf* const* pieces,
                                                      size_t count);
    static ssize_t cut_multiple_into_file_descriptor(int fd, IOBuf* const* pieces, size_t count) {
        return pcut_multiple_into_file_descriptor(fd, -1, pieces, count);
    }
    static ssize_t cut_multiple_into_writer(IWriter* writer, IOBuf* const* pieces, size_t count);
    // Writes the pieces in order until one call stops. *ssl_error: 0, SSL_ERROR_WANT_WRITE when the
    // connection cannot take more now, or the error of a failure (whose result is returned). The
    // write BIO is flushed when it holds pending bytes.
    static ssize_t cut_multiple_into_SSL_channel(SSL* ssl, IOBuf* const* pieces, size_t count,
                                                 int* ssl_error);

    // ---- Process-wide statistics ----

    // Live ordinary and sized blocks, and their bytes (headers included). User-data blocks are
    // not counted.
    static int64_t block_count();
    static int64_t block_memory();
    // Reference rings created.
    static int64_t new_bigview_count();
    // Blocks freed instead of cached because a thread's cache was full.
    static int64_t block_count_hit_tls_threshold();

protected:
    bool _small() const { return _bv.magic >= 0; }
    size_t _ref_num() const {
        return _small() ? (!!_sv.refs[0].block + !!_sv.refs[1].block) : _bv.nref;
    }
    // Callers make sure the buffer is not empty / i is in range.
    BlockRef& _front_ref() { return _small() ? _sv.refs[0] : _bv.refs[_bv.start]; }
    const BlockRef& _front_ref() const { return _small() ? _sv.refs[0] : _bv.refs[_bv.start]; }
    BlockRef& _back_ref() {
        return _small() ? _sv.refs[_sv.refs[1].block != nullptr] : _bv.ref_at(_bv.nref - 1);
    }
    const BlockRef& _ref_at(size_t i) const { return _small() ? _sv.refs[i] : _bv.ref_at(i); }
    BlockRef& _ref_at(size_t i) { return _small() ? _sv.refs[i] : _bv.ref_at(i); }
    // Null when i is out of range.
    const BlockRef* _pref_at(size_t i) const;

    // Adds r at the back, merging with the last reference when it continues it. "push" takes a
    // count of its own; "move" takes over the caller's count.
    void _push_back_ref(const BlockRef& r);
    void _move_back_ref(const BlockRef& r);
    // Remove the first or last reference: "pop" releases its count, "moveout" hands it over to
    // whoever copied the reference. -1 when empty.
    int _pop_front_ref() { return _pop_or_moveout_front_ref<false>(); }
    int _moveout_front_ref() { return _pop_or_moveout_front_ref<true>(); }
    int _pop_back_ref();
    // Shortens the reference r of this buffer by n bytes at its back, keeping the total right.
    void _shrink_back_ref(BlockRef& r, uint32_t n) {
        r.length -= n;
        if (!_small()) {
            _bv.nbytes -= n;
        }
    }

    int _cut_by_char(IOBuf* out, char d);
    int _cut_by_delim(IOBuf* out, const char* delim, size_t n);

private:
    template <bool MOVE>
    void _push_or_move_back_ref_to_smallview(const BlockRef& r);
    template <bool MOVE>
    void _push_or_move_back_ref_to_bigview(const BlockRef& r);
    template <bool MOVEOUT>
    int _pop_or_moveout_front_ref();
    void _reset_to_empty_small_view();
    // The copy constructor's work, for a buffer holding nothing.
    void _copy_from_into_empty(const IOBuf& other);
    // Takes over other's references; other ends empty. This buffer must hold nothing.
    void _take_from(IOBuf& other);

    union {
        BigView _bv;
        SmallView _sv;
    };
};

std::ostream& operator<<(std::ostream& os, const IOBuf& buf);

inline bool operator==(const IOBuf& b, const base::StringPiece& s) { return b.equals(s); }
inline bool operator==(const base::StringPiece& s, const IOBuf& b) { return b.equals(s); }
inline bool operator!=(const IOBuf& b, const base::StringPiece& s) { return !b.equals(s); }
inline bool operator!=(const base::StringPiece& s, const IOBuf& b) { return !b.equals(s); }
inline bool operator==(const IOBuf& b1, const IOBuf& b2) { return b1.equals(b2); }
inline bool operator!=(const IOBuf& b1, const IOBuf& b2) { return !b1.equals(b2); }

// An IOBuf that reads from descriptors, readers and SSL connections straight into blocks it keeps
// between reads: the bytes read become references, and a partly filled block takes the next read.
// Used by one thread at a time; blocks come from, and go back to, the calling thread's cache.
class IOPortal : public IOBuf {
public:
    IOPortal() : _block(nullptr) {}
    // The blocks kept for reading are not copied.
    IOPortal(const IOPortal& other) : IOBuf(other), _block(nullptr) {}
    ~IOPortal();
    IOPortal& operator=(const IOPortal& other);

    // Reads at most max_count bytes with readv() when offset < 0, else a positional read at
    // offset, into the kept blocks (at most MAX_APPEND_IOVEC per call). Returns the bytes
    // appended, or the call's result (0 at end of file, -1 with errno). -1 with ENOMEM when no
    // block can be had. After a read of 0 or less the kept blocks go back to the thread's cache
    // if the buffer is empty.
    ssize_t pappend_from_file_descriptor(int fd, off_t offset, size_t max_count);
    ssize_t append_from_file_descriptor(int fd, size_t max_count) {
        return pappend_from_file_descriptor(fd, -1, max_count);
    }
    ssize_t append_from_reader(IReader* reader, size_t max_count);
    // SSL_read() until max_count bytes are appended or the connection has no more now. Returns the
    // bytes appended, else the last result. *ssl_error: SSL_ERROR_WANT_READ when the connection
    // has nothing more to give now, or the error of a failure (negative result; bytes appended
    // before stay). -1 with ENOMEM and SSL_ERROR_SYSCALL when no block can be had.
    ssize_t append_from_SSL_channel(SSL* ssl, int* ssl_error, size_t max_count = 1024 * 1024);

    // Clears the buffer and returns the kept blocks to the thread's cache.
    void clear();
    // Returns the kept blocks to the thread's cache; the buffer is untouched.
    void return_cached_blocks();

private:
    template <typename ReadFn>
    ssize_t _read_into_blocks(size_t max_count, ReadFn read);
    // Distributes n bytes just read over the kept blocks, dropping blocks that fill up.
    void _append_read_bytes(size_t n);

    // First of the partly filled blocks (linked through portal_next); the portal owns one count
    // of each.
    Block* _block;
};

// Prints bytes with escapes: 32..126 as they are (backslash doubled), \b \t \n \r, every other
// byte as a backslash and two upper-case hex digits. After max_length bytes the rest is summed up
// as "...<skipping N bytes>". The printed buffer or string must outlive this object.
class PrintedAsBinary {
public:
    explicit PrintedAsBinary(const IOBuf& buf, size_t max_length = 64)
        : _iobuf(&buf), _data(nullptr), _max_length(max_length) {}
    explicit PrintedAsBinary(const std::string& str, size_t max_length = 64)
        : _iobuf(nullptr), _data(&str), _max_length(max_length) {}
    void print(std::ostream& os) const;

private:
    const IOBuf* _iobuf;
    const std::string* _data;
    size_t _max_length;
};

std::ostream& operator<<(std::ostream& os, const PrintedAsBinary& printed);

namespace iobuf {

// Hooks through which block memory is obtained and freed; malloc and free at first. Change them
// only while no block exists.
extern void* (*blockmem_allocate)(size_t);
extern void (*blockmem_deallocate)(void*);
void reset_blockmem_allocate_and_deallocate();

// The calling thread's block cache. Its head is the thread's shared block for small appends; the
// cache owns one count of each block in it and is emptied when the thread ends.
//
// The shared block (stays owned by the cache); null when a block cannot be allocated.
IOBuf::Block* share_tls_block();
// A non-full block now owned by the caller, from the cache or newly allocated; null on failure.
IOBuf::Block* acquire_tls_block();
// Hands one owned block back: kept when it has room and the cache holds fewer than
// MAX_BLOCKS_PER_THREAD blocks, else released. Null does nothing.
void release_tls_block(IOBuf::Block* b);
// Hands back a chain of non-full blocks linked through portal_next.
void release_tls_block_chain(IOBuf::Block* b);
// Empties the calling thread's cache (run at thread exit).
void remove_tls_block_chain();

// Read-only views for diagnostics and tests.
IOBuf::Block* get_tls_block_head();
int get_tls_block_count();
int block_shared_count(const IOBuf::Block* b);
IOBuf::Block* get_portal_next(const IOBuf::Block* b);
uint32_t block_cap(const IOBuf::Block* b);
uint32_t block_size(const IOBuf::Block* b);

}  // namespace iobuf

}  // namespace base
