// base::FlatMap: the hash map of the system, a chained table whose bucket array holds the first
// element of every chain inline, so a lookup that hits the first element touches one cache line
// and follows no pointer. Further elements of a chain live in nodes from a per-map node pool.
//
//   base::FlatMap<std::string, int> map;
//   if (map.init(32, 80) != 0) { ... }   // must be initialized before inserting
//   map["x"] = 1;
//   int* v = map.seek("x");              // null when absent
//
// Bucket counts are powers of two. The table doubles only when a new key lands in an occupied
// bucket while size * 100 >= buckets * load_factor; a key that lands in an empty bucket never
// grows it.
//
// Validity: elements never move while the bucket array stays, so an insertion that does not grow
// the table keeps every iterator, pointer and reference valid. Growth (resize(), also from
// operator[]/insert), operator=, clear() and swap() invalidate all of them; erase() invalidates
// the erased element's and, when it removes a bucket's inline element that has a chain, those of
// the chain's first element, which moves into the bucket.
//
// Not thread-safe: a map belongs to one thread at a time, seek() included. Read-mostly tables
// shared between threads live in two copies inside base::DoublyBufferedData.
//
// Companions: base::FlatSet (keys only) and base::CaseIgnoredFlatMap
// (base/containers/case_ignored_flat_map.h).

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "base/containers/single_threaded_pool.h"
#include "base/strings/string_piece.h"

namespace base {

// ---- Hashing and equality ----

// Integers and pointers hash to their own value (a signed integer sign-extended); other types
// supply their own hasher with the same call form.
template <typename K, typename Enable = void>
struct DefaultHasher : public std::hash<K> {};

template <typename K>
struct DefaultHasher<K, typename std::enable_if<std::is_integral<K>::value>::type> {
    size_t operator()(K value) const { return static_cast<size_t>(static_cast<int64_t>(value)); }
};

template <typename K>
struct DefaultHasher<K*> {
    size_t operator()(const K* value) const { return reinterpret_cast<size_t>(value); }
};

// h = h * 101 + c over the bytes, each taken as a signed char.
struct StringHasher {
    size_t operator()(const StringPiece& s) const {
        size_t h = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            h = h * 101 + static_cast<size_t>(static_cast<int64_t>(static_cast<signed char>(s[i])));
        }
        return h;
    }
    size_t operator()(const std::string& s) const { return (*this)(StringPiece(s)); }
    size_t operator()(const char* s) const { return (*this)(StringPiece(s)); }
};

template <>
struct DefaultHasher<std::string> : public StringHasher {};

// Maps keyed by string pieces use the piece's own hash (h * 131 + c).
template <>
struct DefaultHasher<StringPiece> {
    size_t operator()(const StringPiece& s) const { return std::hash<StringPiece>()(s); }
};

template <typename K>
struct DefaultEqualTo : public std::equal_to<K> {};

// Equal lengths and equal bytes; a string map may be searched with a C string or a piece.
template <>
struct DefaultEqualTo<std::string> {
    bool operator()(const std::string& a, const StringPiece& b) const {
        return a.size() == b.size() && memcmp(a.data(), b.data(), a.size()) == 0;
    }
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const std::string& a, const char* b) const {
        return (*this)(a, StringPiece(b));
    }
};

// ---- Elements ----

// The value type of a set.
struct FlatMapVoid {};

// A key and its value, laid out as std::pair<const K, T> so that iterators yield pairs.
template <typename K, typename T>
class FlatMapElement {
public:
    typedef std::pair<const K, T> value_type;

    explicit FlatMapElement(const K& key) : _value(key, T()) {}
    FlatMapElement(const FlatMapElement& other) = default;
    FlatMapElement(FlatMapElement&& other) = default;

    const K& first_ref() const { return _value.first; }
    T& second_ref() { return _value.second; }
    value_type& value_ref() { return _value; }

private:
    value_type _value;
};

template <typename K>
class FlatMapElement<K, FlatMapVoid> {
public:
    typedef const K value_type;

    explicit FlatMapElement(const K& key) : _key(key) {}
    FlatMapElement(const FlatMapElement& other) = default;
    FlatMapElement(FlatMapElement&& other) = default;

    const K& first_ref() const { return _key; }
    // Lets set code share the map's value paths; an empty value shared by every element.
    static FlatMapVoid& second_ref() {
        static FlatMapVoid nothing;
        return nothing;
    }
    value_type& value_ref() { return _key; }

private:
    const K _key;
};

// Chain lengths of a map.
struct BucketInfo {
    size_t longest_length;
    double average_length;  // over the buckets that hold something
};

template <typename Map, typename Value>
class FlatMapIterator;

// ---- The map ----

template <typename _K, typename _T, typename _Hash = DefaultHasher<_K>,
          typename _Equal = DefaultEqualTo<_K>, bool _Sparse = false>
class FlatMap {
public:
    typedef _K key_type;
    typedef _T mapped_type;
    typedef FlatMapElement<_K, _T> Element;
    typedef typename Element::value_type value_type;
    typedef _Hash hasher;
    typedef _Equal key_equal;
    typedef FlatMapIterator<FlatMap, value_type> iterator;
    typedef FlatMapIterator<FlatMap, const value_type> const_iterator;

    // A slot of the bucket array or a chain node; both have this layout.
    struct Bucket {
        explicit Bucket(const _K& key) : next(nullptr) { new (&element_spaces) Element(key); }
        explicit Bucket(const Element& element) : next(nullptr) {
            new (&element_spaces) Element(element);
        }
        explicit Bucket(Element&& element) : next(nullptr) {
            new (&element_spaces) Element(std::move(element));
        }
        // An array bucket whose next is all ones holds no element. Chain nodes never do.
        bool is_valid() const { return next != invalid_marker(); }
        void set_invalid() { next = invalid_marker(); }
        Element& element() { return *reinterpret_cast<Element*>(&element_spaces); }
        static Bucket* invalid_marker() { return reinterpret_cast<Bucket*>(~uintptr_t(0)); }

        Bucket* next;
        typename std::aligned_storage<sizeof(Element), alignof(Element)>::type element_spaces;
    };

    typedef SingleThreadedPool<sizeof(Bucket), 1024, 16> NodePool;

    explicit FlatMap(const hasher& hashfn = hasher(), const key_equal& eql = key_equal());
    ~FlatMap();
    FlatMap(const FlatMap& rhs);
    // Copies rhs, see the rules at the definition. Assigning a map to itself does nothing.
    void operator=(const FlatMap& rhs);

    // Allocates round_up_power_of_two(nbucket) buckets (at least one). Returns 0, or -1 after
    // logging at ERROR when the map was already initialized, load_factor lies outside 10..100 or
    // memory runs out; the map is unchanged then.
    int init(size_t nbucket, unsigned int load_factor = 80);

    bool initialized() const { return _buckets != nullptr; }

    // The value of key, inserted value-initialized when absent. The map must be initialized.
    _T& operator[](const key_type& key);

    // operator[](key) = value. Returns the stored value.
    _T* insert(const key_type& key, const _T& value);
    _T* insert(const std::pair<key_type, _T>& kv) { return insert(kv.first, kv.second); }

    // The value of key, or null (also on an uninitialized map). key may be of any type that the
    // hasher and equality accept.
    template <typename K2>
    _T* seek(const K2& key) const;

    // Removes key: 1 if removed, 0 if absent (also on an uninitialized map). old_value, when not
    // null, receives a copy of the removed value and is untouched otherwise.
    template <typename K2>
    size_t erase(const K2& key, _T* old_value = nullptr);

    // Removes every element; keeps the bucket array and the pool's blocks.
    void clear();
    // clear(), then the node pool frees its blocks.
    void clear_and_reset_pool();

    // Rehashes into round_up_power_of_two(nbucket) buckets. True if the array was replaced; false
    // when the count is unchanged or memory runs out. Kept out of line so that operator[], which
    // calls it on growth, stays small enough to be inlined.
    __attribute__((noinline)) bool resize(size_t nbucket);

    void swap(FlatMap& rhs);

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    bool empty() const { return _size == 0; }
    size_t size() const { return _size; }
    size_t bucket_count() const { return _nbucket; }
    unsigned int load_factor() const { return _load_factor; }
    // True when size elements would reach the load factor of the present array.
    bool is_too_crowded(size_t size) const {
        return uint64_t(size) * 100 >= uint64_t(_nbucket) * _load_factor;
    }

    BucketInfo bucket_info() const;

    // A walk's position kept across an unlock of a shared map, so that a long walk can let others
    // in and then go on (see save_iterator / restore_iterator).
    struct PositionHint {
        size_t nbucket;  // bucket count when saved
        size_t offset;   // bucket index of the element
        bool at_entry;   // the element was its bucket's first
        _K key;          // the element's key
    };

    // Records where it stands; it must point at an element of this map, not at end().
    void save_iterator(const const_iterator& it, PositionHint* hint) const;
    // An iterator near a saved position, in a map that may have changed since: begin() when the
    // bucket count changed; the bucket's first element (or the next non-empty bucket's) when the
    // position was one; the saved element when its key is still in that bucket; otherwise the
    // start of that bucket, so elements of that bucket may be walked again.
    const_iterator restore_iterator(const PositionHint& hint) const;
    iterator restore_iterator(const PositionHint& hint);

    // The smallest power of two not below n; 1 for 0, and 0 for n above 2^63.
    static size_t round_up_power_of_two(size_t n);

private:
    template <typename Map, typename Value>
    friend class FlatMapIterator;

    // Keys that are plain values compared with ==: lookups may compare the zeroed storage of an
    // empty bucket, which lets the first comparison go without a branch on the bucket's state.
    static constexpr bool kComparesEmptyBuckets =
        (std::is_integral<_K>::value || std::is_enum<_K>::value || std::is_pointer<_K>::value) &&
        (std::is_same<_Equal, DefaultEqualTo<_K>>::value ||
         std::is_same<_Equal, std::equal_to<_K>>::value);

    size_t bucket_index(size_t hash) const { return hash & (_nbucket - 1); }
    // Allocates nbucket + 1 buckets with the sentinel set; the others are made empty when
    // is_emptied, else left for the caller to write. Null when memory runs out.
    static Bucket* new_buckets(size_t nbucket, bool is_emptied = true);
    static void make_empty(Bucket* bucket);
    // resize() to twice the bucket count. False after logging when memory runs out.
    __attribute__((noinline)) bool split_buckets();
    void destroy_elements();
    void set_thumbnail_bit(size_t index);
    void clear_thumbnail_bit(size_t index);

    size_t _size;
    size_t _nbucket;
    Bucket* _buckets;      // _nbucket + 1 buckets; the last is a sentinel ending every scan
    uint64_t* _thumbnail;  // one bit per non-empty bucket, kept only when _Sparse
    unsigned int _load_factor;
    hasher _hashfn;
    key_equal _eql;
    NodePool _pool;
};

// Forward iteration in bucket order, each bucket's inline element then its chain.
template <typename Map, typename Value>
class FlatMapIterator {
public:
    typedef std::forward_iterator_tag iterator_category;
    typedef Value value_type;
    typedef Value& reference;
    typedef Value* pointer;
    typedef ptrdiff_t difference_type;
    typedef typename Map::Bucket Bucket;

    FlatMapIterator() : _node(nullptr), _entry(nullptr) {}
    // At the first non-empty bucket from entry on (the sentinel ends the scan).
    explicit FlatMapIterator(Bucket* entry) : _node(nullptr), _entry(entry) {
        if (_entry != nullptr) {
            skip_empty_buckets();
        }
    }
    // At node, an element of the chain of the array bucket entry.
    FlatMapIterator(Bucket* entry, Bucket* node) : _node(node), _entry(entry) {}
    // A const iterator from a mutable one.
    template <typename OtherValue>
    FlatMapIterator(const FlatMapIterator<Map, OtherValue>& rhs)
        : _node(rhs._node), _entry(rhs._entry) {}

    reference operator*() const { return _node->element().value_ref(); }
    pointer operator->() const { return &_node->element().value_ref(); }

    FlatMapIterator& operator++() {
        if (_node->next == nullptr) {
            ++_entry;
            skip_empty_buckets();
        } else {
            _node = _node->next;
        }
        return *this;
    }
    FlatMapIterator operator++(int) {
        FlatMapIterator old = *this;
        ++*this;
        return old;
    }

    template <typename OtherValue>
    bool operator==(const FlatMapIterator<Map, OtherValue>& rhs) const {
        return _node == rhs._node;
    }
    template <typename OtherValue>
    bool operator!=(const FlatMapIterator<Map, OtherValue>& rhs) const {
        return _node != rhs._node;
    }

private:
    template <typename M, typename V>
    friend class FlatMapIterator;
    friend Map;

    void skip_empty_buckets() {
        while (!_entry->is_valid()) {
            ++_entry;
        }
        _node = _entry;
    }

    Bucket* _node;   // the bucket or chain node of the current element
    Bucket* _entry;  // the array bucket whose chain is being walked
};

// ---- The set ----

template <typename _K, typename _Hash = DefaultHasher<_K>, typename _Equal = DefaultEqualTo<_K>,
          bool _Sparse = false>
class FlatSet {
public:
    typedef FlatMap<_K, FlatMapVoid, _Hash, _Equal, _Sparse> Map;
    typedef _K key_type;
    typedef typename Map::iterator iterator;
    typedef typename Map::const_iterator const_iterator;

    explicit FlatSet(const _Hash& hashfn = _Hash(), const _Equal& eql = _Equal())
        : _map(hashfn, eql) {}

    int init(size_t nbucket, unsigned int load_factor = 80) {
        return _map.init(nbucket, load_factor);
    }
    bool initialized() const { return _map.initialized(); }
    // Returns a non-null pointer, whether the key was new or not.
    const void* insert(const key_type& key) { return &_map[key]; }
    template <typename K2>
    size_t erase(const K2& key) {
        return _map.erase(key, nullptr);
    }
    template <typename K2>
    const void* seek(const K2& key) const {
        return _map.seek(key);
    }
    void clear() { _map.clear(); }
    void clear_and_reset_pool() { _map.clear_and_reset_pool(); }
    bool resize(size_t nbucket) { return _map.resize(nbucket); }
    iterator begin() { return _map.begin(); }
    iterator end() { return _map.end(); }
    const_iterator begin() const { return _map.begin(); }
    const_iterator end() const { return _map.end(); }
    bool empty() const { return _map.empty(); }
    size_t size() const { return _map.size(); }
    size_t bucket_count() const { return _map.bucket_count(); }
    unsigned int load_factor() const { return _map.load_factor(); }
    BucketInfo bucket_info() const { return _map.bucket_info(); }
    void swap(FlatSet& rhs) { _map.swap(rhs._map); }

private:
    Map _map;
};

}  // namespace base

#include "base/containers/flat_map_inl.h"
