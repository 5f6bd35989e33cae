// Pickle: a growable byte buffer into which values are written one after the other in a fixed
// binary layout; PickleIterator reads them back in the same order.
//
//   Pickle pickle;
//   pickle.WriteInt(7);                 // bytes: 04 00 00 00 07 00 00 00
//   pickle.WriteString("xyz");
//   PickleIterator iter(pickle);
//   int n;
//   std::string s;
//   if (!iter.ReadInt(&n) || !iter.ReadString(&s)) { ... }
//
// Layout (host byte order, little-endian here): a header whose first field is the payload size
// (a multiple of 4 bytes, at least 4), then the items, each padded with zeros to a multiple of 4.
// A read that finds its item missing or short fails and exhausts the iterator, so every later
// read fails too. A pickle made over caller bytes is read-only and copies nothing; writing to it
// or growing it stops the process. Not thread-safe; an iterator needs its pickle unchanged.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/strings/string16.h"

namespace base {

class Pickle;

class PickleIterator {
public:
    PickleIterator() : payload_(nullptr), read_index_(0), end_index_(0) {}
    // Over nothing when the pickle has no header.
    explicit PickleIterator(const Pickle& pickle);

    bool ReadBool(bool* result);
    bool ReadInt(int* result);
    bool ReadLong(long* result);
    bool ReadUInt16(uint16_t* result);
    bool ReadUInt32(uint32_t* result);
    bool ReadInt64(int64_t* result);
    bool ReadUInt64(uint64_t* result);
    bool ReadFloat(float* result);
    bool ReadString(std::string* result);
    bool ReadWString(std::wstring* result);
    bool ReadString16(string16* result);
    // *data points into the payload (nothing is copied); both are zeroed first.
    bool ReadData(const char** data, int* length);
    bool ReadBytes(const char** data, int length);
    // ReadInt of a length that must not be negative.
    bool ReadLength(int* result) { return ReadInt(result) && *result >= 0; }
    bool SkipBytes(int num_bytes) { return GetReadPointerAndAdvance(num_bytes) != nullptr; }

private:
    template <typename Type>
    bool ReadBuiltinType(Type* result);
    // A length in units, then the units (std::wstring: 4 bytes each, string16: 2).
    template <typename StringType>
    bool ReadWideString(StringType* result);
    // The item of num_bytes at the read position, moving past it (and its padding, as far as
    // the payload goes); null, with the iterator exhausted, when it is not all there.
    const char* GetReadPointerAndAdvance(int num_bytes);
    // num_elements of size_element bytes; null also when the product overflows an int.
    const char* GetReadPointerAndAdvance(int num_elements, size_t size_element);

    const char* payload_;
    size_t read_index_;
    size_t end_index_;
};

class Pickle {
public:
    // The fixed start of every header; a user needing more declares a struct beginning with it
    // and passes its size.
    struct Header {
        uint32_t payload_size;
    };

    // Writable, with a 4-byte header and room for 64 payload bytes.
    Pickle();
    // Writable, with a header of header_size bytes rounded up to a multiple of 4.
    explicit Pickle(int header_size);
    // Read-only over data, which the caller keeps alive and unchanged. Bytes that do not hold a
    // valid pickle give one without header, from which nothing can be read.
    Pickle(const char* data, int data_len);
    // A writable copy.
    Pickle(const Pickle& other);
    virtual ~Pickle();
    Pickle& operator=(const Pickle& other);

    // Header and payload.
    size_t size() const { return header_size_ + payload_size(); }
    const void* data() const { return header_; }
    // 0 without a header. Read bytewise: a read-only view may sit at any address.
    size_t payload_size() const;
    const char* payload() const { return reinterpret_cast<const char*>(header_) + header_size_; }

    bool ReadBool(PickleIterator* iter, bool* result) const { return iter->ReadBool(result); }
    bool ReadInt(PickleIterator* iter, int* result) const { return iter->ReadInt(result); }
    bool ReadLong(PickleIterator* iter, long* result) const { return iter->ReadLong(result); }
    bool ReadUInt16(PickleIterator* iter, uint16_t* result) const { return iter->ReadUInt16(result); }
    bool ReadUInt32(PickleIterator* iter, uint32_t* result) const { return iter->ReadUInt32(result); }
    bool ReadInt64(PickleIterator* iter, int64_t* result) const { return iter->ReadInt64(result); }
    bool ReadUInt64(PickleIterator* iter, uint64_t* result) const { return iter->ReadUInt64(result); }
    bool ReadFloat(PickleIterator* iter, float* result) const { return iter->ReadFloat(result); }
    bool ReadString(PickleIterator* iter, std::string* result) const { return iter->ReadString(result); }
    bool ReadWString(PickleIterator* iter, std::wstring* result) const { return iter->ReadWString(result); }
    bool ReadString16(PickleIterator* iter, string16* result) const { return iter->ReadString16(result); }
    bool ReadData(PickleIterator* iter, const char** data, int* length) const {
        return iter->ReadData(data, length);
    }
    bool ReadBytes(PickleIterator* iter, const char** data, int length) const {
        return iter->ReadBytes(data, length);
    }

    // Writers return true, except WriteData with a negative length. Lengths of strings and data
    // must stay below 2^31.
    bool WriteBool(bool value) { return WriteInt(value ? 1 : 0); }
    bool WriteInt(int value) { return WritePOD(value); }
    bool WriteLongUsingDangerousNonPortableLessPersistableForm(long value) { return WritePOD(value); }
    bool WriteUInt16(uint16_t value) { return WritePOD(value); }
    bool WriteUInt32(uint32_t value) { return WritePOD(value); }
    bool WriteInt64(int64_t value) { return WritePOD(value); }
    bool WriteUInt64(uint64_t value) { return WritePOD(value); }
    bool WriteFloat(float value) { return WritePOD(value); }
    bool WriteString(const std::string& value);
    bool WriteWString(const std::wstring& value);
    bool WriteString16(const string16& value);
    bool WriteData(const char* data, int length);
    bool WriteBytes(const void* data, int length);

    // Makes room for length more payload bytes in advance.
    void Reserve(size_t length);

    // The end of the payload of the pickle that starts at range_start, or null when the range is
    // shorter than 4 or header_size bytes or does not hold the whole payload.
    static const char* FindNext(size_t header_size, const char* range_start, const char* range_end);

    static const size_t kPayloadUnit = 64;

protected:
    size_t capacity_after_header() const { return capacity_after_header_; }
    template <class T>
    T* headerT() {
        return static_cast<T*>(header_);
    }

private:
    friend class PickleIterator;

    template <typename T>
    bool WritePOD(const T& value) {
        WriteBytesCommon(&value, sizeof(value));
        return true;
    }
    void WriteBytesCommon(const void* data, size_t length);
    void Resize(size_t new_capacity);

    static const size_t kCapacityReadOnly = static_cast<size_t>(-1);

    Header* header_;
    size_t header_size_;
    size_t capacity_after_header_;
    size_t write_offset_;
};

}  // namespace base
