#include "zelno-rpc/details/hpack.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/containers/bounded_queue.h"
#include "base/containers/case_ignored_flat_map.h"
#include "base/containers/flat_map.h"
#include "base/logging.h"
#include "zelno-rpc/details/hpack_huffman.h"

namespace zelno {
namespace rpc {

namespace {

typedef HPacker::Header Header;

// The protocol's SETTINGS_HEADER_TABLE_SIZE before any SETTINGS frame.
const size_t DEFAULT_HEADER_TABLE_SIZE = 4096;
// What one entry adds to a table's size beyond its name and value.
const size_t ENTRY_OVERHEAD = 32;
// Names are never empty, so no entry is smaller than this many units: a table of size S holds
// at most S / 32 entries, which is the capacity of its queue.
const size_t MIN_ENTRY_SIZE = ENTRY_OVERHEAD + 1;

struct HeaderCstr {
    const char* name;
    const char* value;
};

// RFC 7541, Appendix A: row k has index k + 1.
const HeaderCstr s_static_headers[] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};
const size_t STATIC_TABLE_SIZE = sizeof(s_static_headers) / sizeof(s_static_headers[0]);
static_assert(STATIC_TABLE_SIZE == 61, "RFC 7541 has 61 static entries");
// HPACK index of the newest entry of a dynamic table.
const int DYNAMIC_TABLE_START_INDEX = 1 + STATIC_TABLE_SIZE;

// Names compare without regard to ASCII case, values byte for byte.
bool NamesEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (base::ascii_tolower(a[i]) != base::ascii_tolower(b[i])) {
            return false;
        }
    }
    return true;
}

// A header with its hash computed once, for lookups in the static and the encoding table.
struct HeaderAndHashCode {
    size_t hash_code;
    const Header* header;
};

struct HeaderHasher {
    size_t operator()(const Header& h) const {
        return base::CaseIgnoredHasher()(h.name) * 101 + base::StringHasher()(h.value);
    }
    size_t operator()(const HeaderAndHashCode& h) const { return h.hash_code; }
};

struct HeaderEqualTo {
    bool operator()(const Header& a, const Header& b) const {
        return a.value == b.value && NamesEqual(a.name, b.name);
    }
    bool operator()(const Header& a, const HeaderAndHashCode& b) const {
        return (*this)(a, *b.header);
    }
};

struct NameEqualTo {
    bool operator()(const std::string& a, const std::string& b) const { return NamesEqual(a, b); }
};

}  // namespace

struct IndexTableOptions {
    IndexTableOptions()
        : max_size(0), start_index(0), static_table(nullptr), static_table_size(0),
          need_indexes(false) {}

    size_t max_size;
    uint64_t start_index;
    const HeaderCstr* static_table;
    size_t static_table_size;
    bool need_indexes;
};

// One HPACK header table: the static table or one dynamic table. Entries live in a ring, oldest
// at the front; the entry added as the n-th (from 0) has the id n and the HPACK index
// start_index + add_times - n - 1, so the newest has start_index.
class IndexTable {
public:
    IndexTable() : _start_index(0), _need_indexes(false), _add_times(0), _max_size(0), _size(0) {}

    // 0, or -1 after logging at ERROR.
    int Init(const IndexTableOptions& options);
    // Inserts h as the newest entry, evicting the oldest while it would not fit. An entry larger
    // than the whole table leaves the table empty and is not stored.
    void AddHeader(const Header& h);
    void PopHeader();
    // Callers keep new_max_size within the size the table was initialised with.
    void ResetMaxSize(size_t new_max_size);

    // The HPACK index of the newest entry with exactly this header, 0 when none. Entries with an
    // empty value are never found.
    int GetIndexOfHeader(const HeaderAndHashCode& h) const;
    // The HPACK index of the newest entry with this name, 0 when none.
    int GetIndexOfName(const std::string& name) const;
    // The entry at an HPACK index of this table, null when the index is not one of its entries.
    const Header* HeaderAt(int index) const;

    size_t max_size() const { return _max_size; }
    void Print(std::ostream& os) const;

private:
    int IndexOfId(uint64_t id) const { return static_cast<int>(_start_index + _add_times - id - 1); }

    int _start_index;
    bool _need_indexes;
    uint64_t _add_times;
    size_t _max_size;
    size_t _size;
    // mutable: the queue offers its element access as non-const only.
    mutable base::BoundedQueue<Header> _header_queue;
    base::FlatMap<Header, uint64_t, HeaderHasher, HeaderEqualTo> _header_index;
    base::FlatMap<std::string, uint64_t, base::CaseIgnoredHasher, NameEqualTo> _name_index;
};

int IndexTable::Init(const IndexTableOptions& options) {
    size_t capacity;
    if (options.static_table_size > 0) {
        _max_size = 0xffffffffu;
        capacity = options.static_table_size;
    } else {
        _max_size = options.max_size;
        capacity = options.max_size / ENTRY_OVERHEAD;
    }
    if (capacity > 0) {
        void* storage = malloc(sizeof(Header) * capacity);
        if (storage == nullptr) {
            LOG(ERROR) << "Fail to malloc space for " << capacity << " headers";
            return -1;
        }
        base::BoundedQueue<Header> queue(storage, sizeof(Header) * capacity, base::OWNS_STORAGE);
        _header_queue.swap(queue);
    }
    _start_index = static_cast<int>(options.start_index);
    _need_indexes = options.need_indexes;
    if (_need_indexes) {
        if (_name_index.init(capacity * 2, 80) != 0) {
            LOG(ERROR) << "Fail to init _name_index";
            return -1;
        }
        if (_header_index.init(capacity * 2, 80) != 0) {
            LOG(ERROR) << "Fail to init _header_index";
            return -1;
        }
    }
    for (size_t i = options.static_table_size; i > 0; --i) {
        const HeaderCstr& row = options.static_table[i - 1];
        AddHeader(Header(row.name, row.value));
    }
    return 0;
}

void IndexTable::AddHeader(const Header& h) {
    CHECK(!h.name.empty());
    const size_t entry_size = h.name.size() + h.value.size() + ENTRY_OVERHEAD;
    while (!_header_queue.empty() && _max_size < _size + entry_size) {
        PopHeader();
    }
    if (entry_size > _max_size) {
        return;
    }
    // Cannot fail while the queue holds max_size / 32 entries, see MIN_ENTRY_SIZE.
    CHECK(!_header_queue.full());
    if (!_header_queue.push(h)) {
        return;
    }
    _size += entry_size;
    const uint64_t id = _add_times++;
    if (_need_indexes) {
        if (!h.value.empty()) {
            _header_index[h] = id;
        }
        _name_index[h.name] = id;
    }
}

void IndexTable::PopHeader() {
    Header* oldest = _header_queue.top();
    if (oldest == nullptr) {
        return;
    }
    const uint64_t id = _add_times - _header_queue.size();
    if (_need_indexes) {
        if (!oldest->value.empty()) {
            const uint64_t* indexed = _header_index.seek(*oldest);
            if (indexed != nullptr && *indexed == id) {
                _header_index.erase(*oldest);
            }
        }
        const uint64_t* named = _name_index.seek(oldest->name);
        if (named != nullptr && *named == id) {
            _name_index.erase(oldest->name);
        }
    }
    _size -= oldest->name.size() + oldest->value.size() + ENTRY_OVERHEAD;
    Header dropped;
    _header_queue.pop(&dropped);
}

void IndexTable::ResetMaxSize(size_t new_max_size) {
    LOG(INFO) << this << ".size=" << _size << " new_max_size=" << new_max_size
              << " max_size=" << _max_size;
    const size_t old_max_size = _max_size;
    _max_size = new_max_size;
    if (new_max_size < old_max_size) {
        while (_size > _max_size) {
            PopHeader();
        }
    }
}

int IndexTable::GetIndexOfHeader(const HeaderAndHashCode& h) const {
    const uint64_t* id = _header_index.seek(h);
    return id == nullptr ? 0 : IndexOfId(*id);
}

int IndexTable::GetIndexOfName(const std::string& name) const {
    const uint64_t* id = _name_index.seek(name);
    return id == nullptr ? 0 : IndexOfId(*id);
}

const Header* IndexTable::HeaderAt(int index) const {
    if (index < _start_index) {
        return nullptr;
    }
    const size_t offset = static_cast<size_t>(index - _start_index);
    return _header_queue.bottom(offset);
}

void IndexTable::Print(std::ostream& os) const {
    os << "{start_index=" << _start_index << " need_indexes=" << _need_indexes
       << " add_times=" << _add_times << " max_size=" << _max_size << " size=" << _size
       << " header_queue.size=" << _header_queue.size()
       << " header_index.size=" << _header_index.size()
       << " name_index.size=" << _name_index.size() << '}';
}

namespace {

pthread_once_t s_create_once = PTHREAD_ONCE_INIT;
IndexTable* s_static_table = nullptr;

void CreateStaticTableOrDie() {
    HpackHuffmanTree();
    IndexTableOptions options;
    options.start_index = 1;
    options.static_table = s_static_headers;
    options.static_table_size = STATIC_TABLE_SIZE;
    options.need_indexes = true;
    IndexTable* table = new IndexTable;
    if (table->Init(options) != 0) {
        LOG(ERROR) << "Fail to init static table";
        exit(1);
    }
    s_static_table = table;
}

}  // namespace

// ---- Integers and strings ----

namespace hpack {

void EncodeInteger(base::IOBufAppender* out, uint8_t msb, uint8_t prefix_size, uint32_t value) {
    const uint32_t max_prefix_value = (1u << prefix_size) - 1;
    if (value < max_prefix_value) {
        out->push_back(static_cast<char>(msb | value));
        return;
    }
    out->push_back(static_cast<char>(msb | max_prefix_value));
    value -= max_prefix_value;
    while (value >= 0x80) {
        out->push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

ssize_t DecodeInteger(base::IOBufBytesIterator& it, uint8_t prefix_size, uint32_t* value) {
    if (it.bytes_left() == 0) {
        return 0;
    }
    const uint32_t max_prefix_value = (1u << prefix_size) - 1;
    const uint32_t first = static_cast<uint8_t>(*it) & max_prefix_value;
    ++it;
    if (first < max_prefix_value) {
        *value = first;
        return 1;
    }
    uint64_t sum = first;
    ssize_t consumed = 1;
    // Four groups of seven bits exceed the largest value accepted; more continuation bytes are
    // only zero padding, which is refused before the shift could overflow.
    for (unsigned shift = 0;; shift += 7) {
        if (it.bytes_left() == 0) {
            return 0;
        }
        const uint8_t byte = static_cast<uint8_t>(*it);
        ++it;
        ++consumed;
        sum += static_cast<uint64_t>(byte & 0x7f) << shift;
        if (sum > MAX_DECODED_INTEGER || ((byte & 0x80) && shift >= 28)) {
            LOG(ERROR) << "Source stream is likely malformed";
            return -1;
        }
        if (!(byte & 0x80)) {
            break;
        }
    }
    *value = static_cast<uint32_t>(sum);
    return consumed;
}

void EncodeString(base::IOBufAppender* out, const std::string& s, bool huffman_encoding,
                  bool lowercase) {
    if (!huffman_encoding) {
        EncodeInteger(out, 0x00, 7, static_cast<uint32_t>(s.size()));
        if (!lowercase) {
            out->append(s.data(), s.size());
            return;
        }
        for (char c : s) {
            out->push_back(base::ascii_tolower(c));
        }
        return;
    }
    const size_t encoded_size = HuffmanEncodedSize(s.data(), s.size(), lowercase);
    EncodeInteger(out, 0x80, 7, static_cast<uint32_t>(encoded_size));
    HuffmanEncoder encoder(out);
    if (!lowercase) {
        encoder.Encode(s.data(), s.size());
    } else {
        for (char c : s) {
            encoder.Encode(static_cast<uint8_t>(base::ascii_tolower(c)));
        }
    }
    encoder.Finish();
}

ssize_t DecodeString(base::IOBufBytesIterator& it, std::string* s) {
    if (it.bytes_left() == 0) {
        return 0;
    }
    const bool is_huffman = static_cast<uint8_t>(*it) & 0x80;
    uint32_t length = 0;
    const ssize_t length_size = DecodeInteger(it, 7, &length);
    if (length_size <= 0) {
        return length_size;
    }
    if (it.bytes_left() < length) {
        return 0;
    }
    s->clear();
    if (!is_huffman) {
        it.copy_and_forward(s, length);
        return length_size + length;
    }
    HuffmanDecoder decoder(s, &HpackHuffmanTree());
    for (uint32_t i = 0; i < length; ++i, ++it) {
        if (decoder.Decode(static_cast<uint8_t>(*it)) != 0) {
            return -1;
        }
    }
    if (decoder.Finish() != 0) {
        return -1;
    }
    return length_size + length;
}

void tolower(std::string* s) {
    for (char& c : *s) {
        c = base::ascii_tolower(c);
    }
}

}  // namespace hpack

// ---- HPacker ----

HPacker::HPacker()
    : _encode_size_limit(0), _decode_size_limit(0), _has_pending_size_update(false),
      _min_size_since_update(0) {
    const int rc = pthread_once(&s_create_once, CreateStaticTableOrDie);
    if (rc != 0) {
        LOG(ERROR) << "Fail to pthread_once: " << strerror(rc);
        exit(1);
    }
}

HPacker::~HPacker() {}

int HPacker::Init(size_t max_table_size) {
    CHECK(!_encode_table);
    CHECK(!_decode_table);
    if (_encode_table || _decode_table) {
        return -1;
    }
    IndexTableOptions encode_options;
    encode_options.max_size = max_table_size;
    encode_options.start_index = DYNAMIC_TABLE_START_INDEX;
    encode_options.need_indexes = true;
    std::unique_ptr<IndexTable> encode_table(new IndexTable);
    if (encode_table->Init(encode_options) != 0) {
        LOG(ERROR) << "Fail to init encode table";
        return -1;
    }
    // The peer's decoder starts at the protocol's default size until it has seen our settings,
    // and it may shrink its table later but never grow it past what it advertised; so may ours.
    const size_t decode_size = std::max(max_table_size, DEFAULT_HEADER_TABLE_SIZE);
    IndexTableOptions decode_options;
    decode_options.max_size = decode_size;
    decode_options.start_index = DYNAMIC_TABLE_START_INDEX;
    decode_options.need_indexes = false;
    std::unique_ptr<IndexTable> decode_table(new IndexTable);
    if (decode_table->Init(decode_options) != 0) {
        LOG(ERROR) << "Fail to init decode table";
        return -1;
    }
    _encode_table = std::move(encode_table);
    _decode_table = std::move(decode_table);
    _encode_size_limit = max_table_size;
    _decode_size_limit = decode_size;
    // The peer's decoder assumes the default size: a smaller table of ours must be announced.
    if (max_table_size < DEFAULT_HEADER_TABLE_SIZE) {
        _has_pending_size_update = true;
        _min_size_since_update = max_table_size;
    } else if (max_table_size > DEFAULT_HEADER_TABLE_SIZE) {
        _encode_table->ResetMaxSize(DEFAULT_HEADER_TABLE_SIZE);
    }
    return 0;
}

void HPacker::ApplyPeerHeaderTableSize(uint32_t peer_header_table_size) {
    if (!_encode_table) {
        return;
    }
    const size_t new_size = std::min<size_t>(peer_header_table_size, _encode_size_limit);
    if (new_size == _encode_table->max_size()) {
        return;
    }
    _encode_table->ResetMaxSize(new_size);
    if (_has_pending_size_update) {
        _min_size_since_update = std::min(_min_size_since_update, new_size);
    } else {
        _has_pending_size_update = true;
        _min_size_since_update = new_size;
    }
}

void HPacker::EncodePendingSizeUpdates(base::IOBufAppender* out) {
    // When the table shrank and grew again since the last block, the peer's decoder must evict
    // as ours did at the smallest size before taking the final one.
    const size_t size = _encode_table->max_size();
    if (_min_size_since_update < size) {
        hpack::EncodeInteger(out, 0x20, 5, static_cast<uint32_t>(_min_size_since_update));
    }
    hpack::EncodeInteger(out, 0x20, 5, static_cast<uint32_t>(size));
    _has_pending_size_update = false;
}

void HPacker::Encode(base::IOBufAppender* out, const Header& header,
                     const HPackOptions& options) {
    if (!_encode_table) {
        LOG(ERROR) << "HPacker is not initialized";
        return;
    }
    if (_has_pending_size_update) {
        EncodePendingSizeUpdates(out);
    }
    HeaderIndexPolicy policy = options.index_policy;
    if (policy == HPACK_INDEX_HEADER && header.name.empty()) {
        // No table holds an empty name; indexing it would put the peer's table out of step.
        policy = HPACK_NOT_INDEX_HEADER;
    }
    if (policy != HPACK_NEVER_INDEX_HEADER) {
        const HeaderAndHashCode hashed = {HeaderHasher()(header), &header};
        int index = s_static_table->GetIndexOfHeader(hashed);
        if (index == 0) {
            index = _encode_table->GetIndexOfHeader(hashed);
        }
        if (index > 0) {
            hpack::EncodeInteger(out, 0x80, 7, static_cast<uint32_t>(index));
            return;
        }
    }
    int name_index = s_static_table->GetIndexOfName(header.name);
    if (name_index == 0) {
        name_index = _encode_table->GetIndexOfName(header.name);
    }
    switch (policy) {
    case HPACK_INDEX_HEADER:
        _encode_table->AddHeader(header);
        hpack::EncodeInteger(out, 0x40, 6, static_cast<uint32_t>(name_index));
        break;
    case HPACK_NOT_INDEX_HEADER:
        hpack::EncodeInteger(out, 0x00, 4, static_cast<uint32_t>(name_index));
        break;
    case HPACK_NEVER_INDEX_HEADER:
        hpack::EncodeInteger(out, 0x10, 4, static_cast<uint32_t>(name_index));
        break;
    }
    if (name_index == 0) {
        hpack::EncodeString(out, header.name, options.encode_name, true);
    }
    hpack::EncodeString(out, header.value, options.encode_value, false);
}

const Header* HPacker::HeaderAt(int index) const {
    if (index < DYNAMIC_TABLE_START_INDEX) {
        return s_static_table->HeaderAt(index);
    }
    return _decode_table->HeaderAt(index);
}

ssize_t HPacker::DecodeWithKnownPrefix(base::IOBufBytesIterator& it, Header* header,
                                       uint8_t prefix_size) {
    uint32_t index = 0;
    const ssize_t index_size = hpack::DecodeInteger(it, prefix_size, &index);
    if (index_size <= 0) {
        if (index_size < 0) {
            LOG(ERROR) << "Fail to decode index";
        }
        return index_size;
    }
    ssize_t name_size = 0;
    if (index != 0) {
        const Header* indexed = HeaderAt(static_cast<int>(index));
        if (indexed == nullptr) {
            LOG(ERROR) << "No header at index=" << index;
            return -1;
        }
        header->name = indexed->name;
    } else {
        name_size = hpack::DecodeString(it, &header->name);
        if (name_size <= 0) {
            if (name_size < 0) {
                LOG(ERROR) << "Fail to decode name";
            }
            return name_size;
        }
        hpack::tolower(&header->name);
    }
    const ssize_t value_size = hpack::DecodeString(it, &header->value);
    if (value_size <= 0) {
        if (value_size < 0) {
            LOG(ERROR) << "Fail to decode value";
        }
        return value_size;
    }
    return index_size + name_size + value_size;
}

ssize_t HPacker::Decode(base::IOBufBytesIterator& it, Header* header) {
    if (!_decode_table) {
        LOG(ERROR) << "HPacker is not initialized";
        return -1;
    }
    // Decoding runs on a copy so that a field cut short leaves the caller's position at its start.
    base::IOBufBytesIterator cur(it);
    ssize_t consumed = 0;
    while (cur.bytes_left() > 0) {
        const uint8_t first = static_cast<uint8_t>(*cur);
        ssize_t n = 0;
        if (first & 0x80) {
            uint32_t index = 0;
            n = hpack::DecodeInteger(cur, 7, &index);
            if (n <= 0) {
                return n;
            }
            const Header* indexed = HeaderAt(static_cast<int>(index));
            if (indexed == nullptr) {
                LOG(ERROR) << "No header at index=" << index;
                return -1;
            }
            *header = *indexed;
        } else if ((first & 0xc0) == 0x40) {
            n = DecodeWithKnownPrefix(cur, header, 6);
            if (n <= 0) {
                return n;
            }
            if (header->name.empty()) {
                LOG(ERROR) << "Empty header name to index";
                return -1;
            }
            _decode_table->AddHeader(*header);
        } else if ((first & 0xe0) == 0x20) {
            uint32_t max_size = 0;
            n = hpack::DecodeInteger(cur, 5, &max_size);
            if (n <= 0) {
                return n;
            }
            if (max_size > _decode_size_limit) {
                LOG(ERROR) << "Invalid max_size=" << max_size;
                return -1;
            }
            _decode_table->ResetMaxSize(max_size);
            // Applied for good: the caller's position moves past it even if no field follows.
            it = cur;
            consumed += n;
            continue;
        } else {
            n = DecodeWithKnownPrefix(cur, header, 4);
            if (n <= 0) {
                return n;
            }
        }
        it = cur;
        return consumed + n;
    }
    return 0;
}

void HPacker::Describe(std::ostream& os, const DescribeOptions& options) const {
    if (options.verbose) {
        os << '\n';
    }
    os << "encode_table=";
    if (_encode_table) {
        _encode_table->Print(os);
    } else {
        os << "null";
    }
    os << (options.verbose ? '\n' : ' ') << "decode_table=";
    if (_decode_table) {
        _decode_table->Print(os);
    } else {
        os << "null";
    }
    if (options.verbose) {
        os << '\n';
    }
}

}  // namespace rpc
}  // namespace zelno
