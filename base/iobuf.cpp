#include "base/iobuf.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/debug/stack_trace.h"
#include "base/iobuf_block.h"
#include "base/logging.h"

namespace base {

namespace {

const uint32_t kInitialRingCapacity = IOBuf::INITIAL_CAP;

// Largest amount accepted by append_user_data(): a 32-bit cap with some room to spare.
const size_t kMaxUserDataSize = 0xFFFFFFFFULL - 100;

// Limits of the three fields packed into an Area.
const uint64_t kMaxRefIndex = (1ULL << 19) - 1;
const uint64_t kMaxRefOffset = (1ULL << 15) - 1;
const uint64_t kMaxAreaSize = (1ULL << 30) - 1;

IOBuf::Area make_area(uint64_t ref_index, uint64_t ref_offset, uint64_t size) {
    if (ref_index > kMaxRefIndex || ref_offset > kMaxRefOffset || size > kMaxAreaSize) {
        LOG(ERROR) << "Too big parameters!";
        return IOBuf::INVALID_AREA;
    }
    return (ref_index << 45) | (ref_offset << 30) | size;
}
uint64_t area_ref_index(IOBuf::Area a) { return a >> 45; }
uint64_t area_ref_offset(IOBuf::Area a) { return (a >> 30) & kMaxRefOffset; }
uint64_t area_size(IOBuf::Area a) { return a & kMaxAreaSize; }

IOBuf::BlockRef* new_ring(uint32_t capacity) { return new IOBuf::BlockRef[capacity]; }
void delete_ring(IOBuf::BlockRef* refs) { delete[] refs; }

}  // namespace

IOBuf::IOBuf() { _reset_to_empty_small_view(); }

void IOBuf::_reset_to_empty_small_view() {
    _sv.refs[0] = BlockRef{0, 0, nullptr};
    _sv.refs[1] = BlockRef{0, 0, nullptr};
}

IOBuf::IOBuf(const IOBuf& other) { _copy_from_into_empty(other); }

void IOBuf::_copy_from_into_empty(const IOBuf& other) {
    if (other._small()) {
        _sv = other._sv;
        if (_sv.refs[0].block != nullptr) {
            _sv.refs[0].block->inc_ref();
        }
        if (_sv.refs[1].block != nullptr) {
            _sv.refs[1].block->inc_ref();
        }
        return;
    }
    const uint32_t capacity = other._bv.capacity();
    BlockRef* refs = new_ring(capacity);
    for (uint32_t i = 0; i < other._bv.nref; ++i) {
        refs[i] = other._bv.ref_at(i);
        refs[i].block->inc_ref();
    }
    _bv.magic = -1;
    _bv.start = 0;
    _bv.refs = refs;
    _bv.nref = other._bv.nref;
    _bv.cap_mask = other._bv.cap_mask;
    _bv.nbytes = other._bv.nbytes;
    iobuf::count_new_bigview();
}

IOBuf::IOBuf(const Movable& other) { _take_from(other.value()); }

void IOBuf::_take_from(IOBuf& other) {
    _sv = other._sv;  // all 32 bytes, whichever view is active
    other._reset_to_empty_small_view();
}

IOBuf& IOBuf::operator=(const IOBuf& other) {
    if (this == &other) {
        return *this;
    }
    if (!other._small() && !_small() && _bv.cap_mask == other._bv.cap_mask) {
        for (uint32_t i = 0; i < _bv.nref; ++i) {
            _bv.ref_at(i).block->dec_ref();
        }
        for (uint32_t i = 0; i < other._bv.nref; ++i) {
            _bv.refs[i] = other._bv.ref_at(i);
            _bv.refs[i].block->inc_ref();
        }
        _bv.start = 0;
        _bv.nref = other._bv.nref;
        _bv.nbytes = other._bv.nbytes;
        return *this;
    }
    clear();
    _copy_from_into_empty(other);
    return *this;
}

IOBuf& IOBuf::operator=(const Movable& other) {
    if (&other.value() != this) {
        clear();
        _take_from(other.value());
    }
    return *this;
}

IOBuf& IOBuf::operator=(const char* text) {
    clear();
    append(text);
    return *this;
}

IOBuf& IOBuf::operator=(const std::string& text) {
    clear();
    append(text);
    return *this;
}

void IOBuf::swap(IOBuf& other) {
    const SmallView saved = other._sv;
    other._sv = _sv;
    _sv = saved;
}

void IOBuf::clear() {
    if (_small()) {
        if (_sv.refs[0].block != nullptr) {
            _sv.refs[0].block->dec_ref();
            if (_sv.refs[1].block != nullptr) {
                _sv.refs[1].block->dec_ref();
            }
            _reset_to_empty_small_view();
        }
        return;
    }
    for (uint32_t i = 0; i < _bv.nref; ++i) {
        _bv.ref_at(i).block->dec_ref();
    }
    delete_ring(_bv.refs);
    _reset_to_empty_small_view();
}

// ---- References ----

const IOBuf::BlockRef* IOBuf::_pref_at(size_t i) const {
    if (_small()) {
        return i < 2 && _sv.refs[i].block != nullptr ? &_sv.refs[i] : nullptr;
    }
    return i < _bv.nref ? &_bv.ref_at(static_cast<uint32_t>(i)) : nullptr;
}

template <bool MOVE>
void IOBuf::_push_or_move_back_ref_to_smallview(const BlockRef& r) {
    BlockRef* const refs = _sv.refs;
    if (refs[0].block == nullptr) {
        refs[0] = r;
        if (!MOVE) {
            r.block->inc_ref();
        }
        return;
    }
    BlockRef& last = refs[1].block == nullptr ? refs[0] : refs[1];
    if (last.block == r.block && last.offset + last.length == r.offset) {
        last.length += r.length;
        if (MOVE) {
            r.block->dec_ref();
        }
        return;
    }
    if (refs[1].block == nullptr) {
        refs[1] = r;
        if (!MOVE) {
            r.block->inc_ref();
        }
        return;
    }
    BlockRef* ring = new_ring(kInitialRingCapacity);
    ring[0] = refs[0];
    ring[1] = refs[1];
    ring[2] = r;
    const size_t nbytes = refs[0].length + refs[1].length + r.length;
    _bv.magic = -1;
    _bv.start = 0;
    _bv.refs = ring;
    _bv.nref = 3;
    _bv.cap_mask = kInitialRingCapacity - 1;
    _bv.nbytes = nbytes;
    iobuf::count_new_bigview();
    if (!MOVE) {
        r.block->inc_ref();
    }
}

template <bool MOVE>
void IOBuf::_push_or_move_back_ref_to_bigview(const BlockRef& r) {
    BlockRef& last = _bv.ref_at(_bv.nref - 1);
    if (last.block == r.block && last.offset + last.length == r.offset) {
        last.length += r.length;
        _bv.nbytes += r.length;
        if (MOVE) {
            r.block->dec_ref();
        }
        return;
    }
    if (_bv.nref == _bv.capacity()) {
        const uint32_t capacity = _bv.capacity() * 2;
        BlockRef* ring = new_ring(capacity);
        for (uint32_t i = 0; i < _bv.nref; ++i) {
            ring[i] = _bv.ref_at(i);
        }
        delete_ring(_bv.refs);
        _bv.refs = ring;
        _bv.start = 0;
        _bv.cap_mask = capacity - 1;
        iobuf::count_new_bigview();
    }
    _bv.ref_at(_bv.nref) = r;
    ++_bv.nref;
    _bv.nbytes += r.length;
    if (!MOVE) {
        r.block->inc_ref();
    }
}

void IOBuf::_push_back_ref(const BlockRef& r) {
    if (_small()) {
        _push_or_move_back_ref_to_smallview<false>(r);
    } else {
        _push_or_move_back_ref_to_bigview<false>(r);
    }
}

void IOBuf::_move_back_ref(const BlockRef& r) {
    if (_small()) {
        _push_or_move_back_ref_to_smallview<true>(r);
    } else {
        _push_or_move_back_ref_to_bigview<true>(r);
    }
}

template <bool MOVEOUT>
int IOBuf::_pop_or_moveout_front_ref() {
    if (_small()) {
        if (_sv.refs[0].block == nullptr) {
            return -1;
        }
        if (!MOVEOUT) {
            _sv.refs[0].block->dec_ref();
        }
        _sv.refs[0] = _sv.refs[1];
        _sv.refs[1] = BlockRef{0, 0, nullptr};
        return 0;
    }
    const uint32_t start = _bv.start;
    if (!MOVEOUT) {
        _bv.refs[start].block->dec_ref();
    }
    if (_bv.nref > 3) {
        _bv.nbytes -= _bv.refs[start].length;
        _bv.start = (start + 1) & _bv.cap_mask;
        --_bv.nref;
        return 0;
    }
    BlockRef* ring = _bv.refs;
    const uint32_t mask = _bv.cap_mask;
    const BlockRef first = ring[(start + 1) & mask];
    const BlockRef second = ring[(start + 2) & mask];
    delete_ring(ring);
    _sv.refs[0] = first;
    _sv.refs[1] = second;
    return 0;
}

int IOBuf::_pop_back_ref() {
    if (_small()) {
        if (_sv.refs[1].block != nullptr) {
            _sv.refs[1].block->dec_ref();
            _sv.refs[1] = BlockRef{0, 0, nullptr};
            return 0;
        }
        if (_sv.refs[0].block != nullptr) {
            _sv.refs[0].block->dec_ref();
            _sv.refs[0] = BlockRef{0, 0, nullptr};
            return 0;
        }
        return -1;
    }
    BlockRef& back = _bv.ref_at(_bv.nref - 1);
    back.block->dec_ref();
    if (_bv.nref > 3) {
        _bv.nbytes -= back.length;
        --_bv.nref;
        return 0;
    }
    BlockRef* ring = _bv.refs;
    const BlockRef first = _bv.ref_at(0);
    const BlockRef second = _bv.ref_at(1);
    delete_ring(ring);
    _sv.refs[0] = first;
    _sv.refs[1] = second;
    return 0;
}

// ---- Inspection ----

base::StringPiece IOBuf::backing_block(size_t i) const {
    const BlockRef* r = _pref_at(i);
    if (r == nullptr) {
        return base::StringPiece();
    }
    return base::StringPiece(r->block->data + r->offset, r->length);
}

const void* IOBuf::fetch1() const {
    if (empty()) {
        return nullptr;
    }
    const BlockRef& r = _front_ref();
    return r.block->data + r.offset;
}

const void* IOBuf::fetch(void* aux, size_t n) const {
    if (n == 0 || n > length()) {
        return nullptr;
    }
    const BlockRef& r = _front_ref();
    if (r.length >= n) {
        return r.block->data + r.offset;
    }
    copy_to(aux, n, 0);
    return aux;
}

bool IOBuf::equals(const base::StringPiece& text) const {
    if (text.size() != length()) {
        return false;
    }
    const char* p = text.data();
    const size_t nref = _ref_num();
    for (size_t i = 0; i < nref; ++i) {
        const BlockRef& r = _ref_at(i);
        if (memcmp(r.block->data + r.offset, p, r.length) != 0) {
            return false;
        }
        p += r.length;
    }
    return true;
}

bool IOBuf::equals(const IOBuf& other) const {
    if (length() != other.length()) {
        return false;
    }
    const size_t nref = _ref_num();
    const size_t other_nref = other._ref_num();
    size_t i = 0, j = 0;
    size_t offset = 0, other_offset = 0;  // bytes of reference i (j) already compared
    while (i < nref && j < other_nref) {
        const BlockRef& r = _ref_at(i);
        const BlockRef& o = other._ref_at(j);
        const size_t n = std::min<size_t>(r.length - offset, o.length - other_offset);
        if (memcmp(r.block->data + r.offset + offset, o.block->data + o.offset + other_offset, n) != 0) {
            return false;
        }
        offset += n;
        other_offset += n;
        if (offset == r.length) {
            ++i;
            offset = 0;
        }
        if (other_offset == o.length) {
            ++j;
            other_offset = 0;
        }
    }
    return true;
}

std::string IOBuf::to_string() const {
    std::string s;
    copy_to(&s);
    return s;
}

std::ostream& operator<<(std::ostream& os, const IOBuf& buf) {
    const size_t n = buf.backing_block_num();
    for (size_t i = 0; i < n; ++i) {
        const base::StringPiece piece = buf.backing_block(i);
        os.write(piece.data(), piece.size());
    }
    return os;
}

// ---- Appending ----

void IOBuf::append(const IOBuf& other) {
    const size_t nref = other._ref_num();
    for (size_t i = 0; i < nref; ++i) {
        _push_back_ref(other._ref_at(i));
    }
}

void IOBuf::append(const Movable& movable_other) {
    IOBuf& other = movable_other.value();
    if (&other == this) {
        return;
    }
    if (empty()) {
        swap(other);
        return;
    }
    const size_t nref = other._ref_num();
    for (size_t i = 0; i < nref; ++i) {
        _move_back_ref(other._ref_at(i));
    }
    if (!other._small()) {
        delete_ring(other._bv.refs);
    }
    other._reset_to_empty_small_view();
}

int IOBuf::push_back(char c) {
    Block* b = iobuf::share_tls_block();
    if (b == nullptr) {
        return -1;
    }
    b->data[b->size] = c;
    const BlockRef r = {b->size, 1, b};
    ++b->size;
    _push_back_ref(r);
    return 0;
}

int IOBuf::append(const void* data, size_t count) {
    if (data == nullptr) {
        return -1;
    }
    if (count == 1) {
        return push_back(*static_cast<const char*>(data));
    }
    const char* src = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        Block* b = iobuf::share_tls_block();
        if (b == nullptr) {
            return -1;
        }
        const size_t n = std::min(count - done, b->left_space());
        memcpy(b->data + b->size, src + done, n);
        const BlockRef r = {b->size, static_cast<uint32_t>(n), b};
        _push_back_ref(r);
        b->size += n;
        done += n;
    }
    return 0;
}

int IOBuf::append(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    return append(text, strlen(text));
}

int IOBuf::appendv(const const_iovec vec[], size_t n) {
    size_t i = 0;
    size_t taken = 0;  // bytes of vec[i] already placed
    while (i < n) {
        Block* b = iobuf::share_tls_block();
        if (b == nullptr) {
            return -1;
        }
        const uint32_t start = b->size;
        while (i < n && !b->full()) {
            const size_t n_copy = std::min(vec[i].iov_len - taken, b->left_space());
            memcpy(b->data + b->size, static_cast<const char*>(vec[i].iov_base) + taken, n_copy);
            b->size += n_copy;
            taken += n_copy;
            if (taken == vec[i].iov_len) {
                ++i;
                taken = 0;
            }
        }
        if (b->size != start) {
            const BlockRef r = {start, b->size - start, b};
            _push_back_ref(r);
        }
    }
    return 0;
}

int IOBuf::append_user_data(void* data, size_t size, void (*deleter)(void*)) {
    if (size > kMaxUserDataSize) {
        LOG(FATAL) << "data_size=" << size << " is too large";
        return -1;
    }
    if (size == 0) {
        // Nothing would hold the block: it is released at once. A reference of no bytes would make
        // a non-empty buffer of length 0.
        (deleter != nullptr ? deleter : ::free)(data);
        return 0;
    }
    Block* b = iobuf::create_user_data_block(data, static_cast<uint32_t>(size), deleter);
    if (b == nullptr) {
        return -1;
    }
    const BlockRef r = {0, b->cap, b};
    _move_back_ref(r);
    return 0;
}

int IOBuf::resize(size_t n, char c) {
    const size_t len = length();
    if (n < len) {
        pop_back(len - n);
        return 0;
    }
    size_t count = n - len;
    while (count > 0) {
        Block* b = iobuf::share_tls_block();
        if (b == nullptr) {
            return -1;
        }
        const size_t n_fill = std::min(count, b->left_space());
        memset(b->data + b->size, c, n_fill);
        const BlockRef r = {b->size, static_cast<uint32_t>(n_fill), b};
        _push_back_ref(r);
        b->size += n_fill;
        count -= n_fill;
    }
    return 0;
}

IOBuf::Area IOBuf::reserve(size_t count) {
    if (count == 0) {
        return INVALID_AREA;
    }
    Area area = INVALID_AREA;
    bool is_first = true;
    size_t done = 0;
    while (done < count) {
        Block* b = iobuf::share_tls_block();
        if (b == nullptr) {
            return INVALID_AREA;
        }
        const size_t n = std::min(count - done, b->left_space());
        const BlockRef r = {b->size, static_cast<uint32_t>(n), b};
        _push_back_ref(r);
        if (is_first) {
            is_first = false;
            // The reference may have merged with the one before: the reserved bytes then start
            // inside it.
            const BlockRef& back = _back_ref();
            area = make_area(_ref_num() - 1, back.length - n, count);
        }
        b->size += n;
        done += n;
    }
    return area;
}

int IOBuf::unsafe_assign(Area area, const void* data) {
    if (area == INVALID_AREA || data == nullptr) {
        LOG(ERROR) << "Invalid parameters";
        return -1;
    }
    const size_t ref_index = area_ref_index(area);
    size_t offset = area_ref_offset(area);
    size_t left = area_size(area);
    const char* src = static_cast<const char*>(data);
    const size_t nref = _ref_num();
    for (size_t i = ref_index; i < nref; ++i) {
        BlockRef& r = _ref_at(i);
        // Only bytes inside the reference may be written; anything else belongs to other buffers.
        if (offset < r.length) {
            const size_t n = std::min<size_t>(left, r.length - offset);
            memcpy(r.block->data + r.offset + offset, src, n);
            src += n;
            left -= n;
        }
        if (left == 0) {
            return 0;
        }
        offset = 0;
    }
    // A stack trace goes with this message whatever the check flags say: it is the only trace
    // of a buffer that lost bytes it had reserved.
    LOG(FATAL) << "Check failed: false. IOBuf(" << length() << ", nref=" << nref
               << ") is shorter than what we reserved(ref=" << ref_index << " off="
               << area_ref_offset(area) << " size=" << area_size(area)
               << "), this assignment probably corrupted something...\n"
               << base::debug::StackTrace().ToString();
    return -1;
}

// ---- Removing ----

size_t IOBuf::pop_front(size_t n) {
    const size_t len = length();
    if (n >= len) {
        clear();
        return len;
    }
    const size_t saved_n = n;
    while (n > 0) {
        BlockRef& r = _front_ref();
        if (r.length > n) {
            r.offset += n;
            r.length -= n;
            if (!_small()) {
                _bv.nbytes -= n;
            }
            break;
        }
        n -= r.length;
        _pop_front_ref();
    }
    return saved_n;
}

size_t IOBuf::pop_back(size_t n) {
    const size_t len = length();
    if (n >= len) {
        clear();
        return len;
    }
    const size_t saved_n = n;
    while (n > 0) {
        BlockRef& r = _back_ref();
        if (r.length > n) {
            _shrink_back_ref(r, static_cast<uint32_t>(n));
            break;
        }
        n -= r.length;
        _pop_back_ref();
    }
    return saved_n;
}

bool IOBuf::cut1(char* c) {
    if (empty()) {
        return false;
    }
    BlockRef& r = _front_ref();
    *c = r.block->data[r.offset];
    if (r.length > 1) {
        ++r.offset;
        --r.length;
        if (!_small()) {
            --_bv.nbytes;
        }
    } else {
        _pop_front_ref();
    }
    return true;
}

size_t IOBuf::cutn(IOBuf* out, size_t n) {
    n = std::min(n, length());
    const size_t saved_n = n;
    while (n > 0) {
        BlockRef& r = _front_ref();
        if (r.length <= n) {
            n -= r.length;
            out->_move_back_ref(r);
            _moveout_front_ref();
        } else {
            const BlockRef part = {r.offset, static_cast<uint32_t>(n), r.block};
            out->_push_back_ref(part);
            r.offset += n;
            r.length -= n;
            if (!_small()) {
                _bv.nbytes -= n;
            }
            break;
        }
    }
    return saved_n;
}

size_t IOBuf::cutn(void* out, size_t n) {
    n = std::min(n, length());
    char* dest = static_cast<char*>(out);
    const size_t saved_n = n;
    while (n > 0) {
        BlockRef& r = _front_ref();
        if (r.length <= n) {
            memcpy(dest, r.block->data + r.offset, r.length);
            dest += r.length;
            n -= r.length;
            _pop_front_ref();
        } else {
            memcpy(dest, r.block->data + r.offset, n);
            r.offset += n;
            r.length -= n;
            if (!_small()) {
                _bv.nbytes -= n;
            }
            break;
        }
    }
    return saved_n;
}

size_t IOBuf::cutn(std::string* out, size_t n) {
    if (n == 0) {
        return 0;
    }
    n = std::min(n, length());
    const size_t old_size = out->size();
    out->resize(old_size + n);
    return cutn(&(*out)[old_size], n);
}

int IOBuf::_cut_by_char(IOBuf* out, char d) {
    const size_t nref = _ref_num();
    size_t n = 0;
    for (size_t i = 0; i < nref; ++i) {
        const BlockRef& r = _ref_at(i);
        const char* s = r.block->data + r.offset;
        const void* found = memchr(s, d, r.length);
        if (found != nullptr) {
            n += static_cast<const char*>(found) - s;
            cutn(out, n);
            pop_front(1);
            return 0;
        }
        n += r.length;
    }
    return -1;
}

int IOBuf::_cut_by_delim(IOBuf* out, const char* delim, size_t n) {
    if (length() < n) {
        return -1;
    }
    const uint64_t mask = n == 8 ? ~0ULL : (1ULL << (n * 8)) - 1;
    uint64_t wanted = 0;
    for (size_t i = 0; i < n; ++i) {
        wanted = (wanted << 8) | static_cast<unsigned char>(delim[i]);
    }
    uint64_t signature = 0;
    size_t index = 0;  // byte index in the buffer
    const size_t nref = _ref_num();
    for (size_t i = 0; i < nref; ++i) {
        const BlockRef& r = _ref_at(i);
        const unsigned char* s = reinterpret_cast<const unsigned char*>(r.block->data + r.offset);
        for (uint32_t k = 0; k < r.length; ++k, ++index) {
            signature = ((signature << 8) | s[k]) & mask;
            if (index + 1 >= n && signature == wanted) {
                cutn(out, index + 1 - n);
                pop_front(n);
                return 0;
            }
        }
    }
    return -1;
}

int IOBuf::cut_until(IOBuf* out, const char* delim) {
    if (delim == nullptr) {
        return -1;
    }
    const size_t n = strlen(delim);
    if (n == 1) {
        return _cut_by_char(out, delim[0]);
    }
    if (n >= 2 && n <= 8) {
        return _cut_by_delim(out, delim, n);
    }
    return -1;
}

int IOBuf::cut_until(IOBuf* out, const std::string& delim) {
    if (delim.size() == 1) {
        return _cut_by_char(out, delim[0]);
    }
    if (delim.size() >= 2 && delim.size() <= 8) {
        return _cut_by_delim(out, delim.data(), delim.size());
    }
    return -1;
}

// ---- Copying out ----

size_t IOBuf::append_to(IOBuf* buf, size_t n, size_t pos) const {
    const size_t nref = _ref_num();
    size_t i = 0;
    // Skip the references that lie wholly before pos.
    for (; i < nref; ++i) {
        const BlockRef& r = _ref_at(i);
        if (pos < r.length) {
            break;
        }
        pos -= r.length;
    }
    size_t copied = 0;
    for (; i < nref && n > 0; ++i) {
        const BlockRef& r = _ref_at(i);
        const uint32_t nc = static_cast<uint32_t>(std::min<size_t>(n, r.length - pos));
        const BlockRef part = {static_cast<uint32_t>(r.offset + pos), nc, r.block};
        buf->_push_back_ref(part);
        copied += nc;
        n -= nc;
        pos = 0;
    }
    return copied;
}

size_t IOBuf::copy_to(IOBuf* buf, size_t n, size_t pos) const {
    if (buf == this) {
        IOBuf copy;
        const size_t count = append_to(&copy, n, pos);
        buf->swap(copy);
        return count;
    }
    buf->clear();
    return append_to(buf, n, pos);
}

size_t IOBuf::copy_to(void* dest, size_t n, size_t pos) const {
    const size_t nref = _ref_num();
    size_t i = 0;
    for (; i < nref; ++i) {
        const BlockRef& r = _ref_at(i);
        if (pos < r.length) {
            break;
        }
        pos -= r.length;
    }
    char* d = static_cast<char*>(dest);
    size_t copied = 0;
    for (; i < nref && n > 0; ++i) {
        const BlockRef& r = _ref_at(i);
        const size_t nc = std::min<size_t>(n, r.length - pos);
        memcpy(d + copied, r.block->data + r.offset + pos, nc);
        copied += nc;
        n -= nc;
        pos = 0;
    }
    return copied;
}

size_t IOBuf::copy_to(std::string* s, size_t n, size_t pos) const {
    const size_t len = length();
    if (pos >= len) {
        return 0;
    }
    const size_t count = std::min(n, len - pos);
    s->resize(count);
    return copy_to(&(*s)[0], count, pos);
}

size_t IOBuf::append_to(std::string* s, size_t n, size_t pos) const {
    const size_t len = length();
    if (pos >= len) {
        return 0;
    }
    const size_t count = std::min(n, len - pos);
    const size_t old_size = s->size();
    s->resize(old_size + count);
    return copy_to(&(*s)[old_size], count, pos);
}

size_t IOBuf::copy_to_cstr(char* dest, size_t n, size_t pos) const {
    const size_t count = copy_to(dest, n, pos);
    dest[count] = '\0';
    return count;
}

// ---- Printing with escapes ----

namespace {

// Stages escaped bytes so that the stream sees few large writes.
class BinaryCharPrinter {
public:
    explicit BinaryCharPrinter(std::ostream& os) : _os(os), _n(0) {}
    ~BinaryCharPrinter() { flush(); }

    void print(unsigned char c) {
        if (_n >= kFlushAt) {
            flush();
        }
        static const char kHex[] = "0123456789ABCDEF";
        if (c >= 32 && c <= 126) {
            if (c == '\\') {
                _buffer[_n++] = '\\';
            }
            _buffer[_n++] = static_cast<char>(c);
            return;
        }
        _buffer[_n++] = '\\';
        switch (c) {
        case '\b': _buffer[_n++] = 'b'; break;
        case '\t': _buffer[_n++] = 't'; break;
        case '\n': _buffer[_n++] = 'n'; break;
        case '\r': _buffer[_n++] = 'r'; break;
        default:
            _buffer[_n++] = kHex[c >> 4];
            _buffer[_n++] = kHex[c & 0xF];
        }
    }

    void flush() {
        if (_n > 0) {
            _os.write(_buffer, _n);
            _n = 0;
        }
    }

private:
    static const size_t kFlushAt = 125;  // the widest escape takes three bytes
    std::ostream& _os;
    size_t _n;
    char _buffer[127];
};

// Prints pieces through a BinaryCharPrinter until max_length bytes are out, then sums up the rest.
class LimitedPrinter {
public:
    LimitedPrinter(std::ostream& os, size_t total, size_t max_length)
        : _os(os), _printer(os), _total(total), _max_length(max_length), _printed(0) {}

    // False once the limit is reached; the summary is then written.
    bool print(const char* data, size_t size) {
        for (size_t k = 0; k < size; ++k) {
            if (_printed == _max_length) {
                _printer.flush();
                _os << "...<skipping " << _total - _printed << " bytes>";
                return false;
            }
            _printer.print(static_cast<unsigned char>(data[k]));
            ++_printed;
        }
        return true;
    }

private:
    std::ostream& _os;
    BinaryCharPrinter _printer;
    size_t _total;
    size_t _max_length;
    size_t _printed;
};

}  // namespace

void PrintedAsBinary::print(std::ostream& os) const {
    if (_iobuf != nullptr) {
        LimitedPrinter printer(os, _iobuf->length(), _max_length);
        const size_t nref = _iobuf->backing_block_num();
        for (size_t i = 0; i < nref; ++i) {
            const base::StringPiece piece = _iobuf->backing_block(i);
            if (!printer.print(piece.data(), piece.size())) {
                return;
            }
        }
    } else if (_data != nullptr) {
        LimitedPrinter printer(os, _data->size(), _max_length);
        printer.print(_data->data(), _data->size());
    }
}

std::ostream& operator<<(std::ostream& os, const PrintedAsBinary& printed) {
    printed.print(os);
    return os;
}

}  // namespace base
