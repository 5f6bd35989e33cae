#include "base/pickle.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "base/debug/fatal_check.h"

namespace base {
namespace {

size_t AlignInt(size_t i, size_t alignment) { return i + (alignment - (i % alignment)) % alignment; }

uint32_t LoadPayloadSize(const void* header) {
    uint32_t size;
    memcpy(&size, header, sizeof(size));
    return size;
}

}  // namespace

PickleIterator::PickleIterator(const Pickle& pickle)
    : payload_(pickle.payload()), read_index_(0), end_index_(pickle.payload_size()) {
    if (pickle.header_ == nullptr) {
        payload_ = nullptr;
        end_index_ = 0;
    }
}

template <typename Type>
bool PickleIterator::ReadBuiltinType(Type* result) {
    const char* read_from = GetReadPointerAndAdvance(sizeof(Type));
    if (read_from == nullptr) {
        return false;
    }
    memcpy(result, read_from, sizeof(*result));
    return true;
}

const char* PickleIterator::GetReadPointerAndAdvance(int num_bytes) {
    if (num_bytes < 0 || end_index_ - read_index_ < static_cast<size_t>(num_bytes)) {
        read_index_ = end_index_;
        return nullptr;
    }
    const char* current = payload_ + read_index_;
    read_index_ = std::min(read_index_ + AlignInt(num_bytes, sizeof(uint32_t)), end_index_);
    return current;
}

const char* PickleIterator::GetReadPointerAndAdvance(int num_elements, size_t size_element) {
    const int64_t num_bytes = static_cast<int64_t>(num_elements) * static_cast<int64_t>(size_element);
    if (num_elements < 0 || num_bytes > std::numeric_limits<int>::max()) {
        read_index_ = end_index_;
        return nullptr;
    }
    return GetReadPointerAndAdvance(static_cast<int>(num_bytes));
}

bool PickleIterator::ReadBool(bool* result) {
    const char* read_from = GetReadPointerAndAdvance(1);
    if (read_from == nullptr) {
        return false;
    }
    *result = *read_from != 0;
    return true;
}

bool PickleIterator::ReadInt(int* result) { return ReadBuiltinType(result); }
bool PickleIterator::ReadLong(long* result) { return ReadBuiltinType(result); }

bool PickleIterator::ReadUInt16(uint16_t* result) { return ReadBuiltinType(result); }
bool PickleIterator::ReadUInt32(uint32_t* result) { return ReadBuiltinType(result); }
bool PickleIterator::ReadInt64(int64_t* result) { return ReadBuiltinType(result); }
bool PickleIterator::ReadUInt64(uint64_t* result) { return ReadBuiltinType(result); }
bool PickleIterator::ReadFloat(float* result) { return ReadBuiltinType(result); }

bool PickleIterator::ReadString(std::string* result) {
    int len;
    if (!ReadInt(&len)) {
        return false;
    }
    const char* read_from = GetReadPointerAndAdvance(len);
    if (read_from == nullptr) {
        return false;
    }
    result->assign(read_from, len);
    return true;
}

template <typename StringType>
bool PickleIterator::ReadWideString(StringType* result) {
    int len;
    if (!ReadInt(&len)) {
        return false;
    }
    typedef typename StringType::value_type Unit;
    const char* read_from = GetReadPointerAndAdvance(len, sizeof(Unit));
    if (read_from == nullptr) {
        return false;
    }
    result->resize(len);
    if (len > 0) {
        memcpy(&(*result)[0], read_from, len * sizeof(Unit));
    }
    return true;
}

bool PickleIterator::ReadWString(std::wstring* result) { return ReadWideString(result); }

bool PickleIterator::ReadString16(string16* result) { return ReadWideString(result); }

bool PickleIterator::ReadData(const char** data, int* length) {
    *length = 0;
    *data = nullptr;
    if (!ReadInt(length)) {
        return false;
    }
    return ReadBytes(data, *length);
}

bool PickleIterator::ReadBytes(const char** data, int length) {
    const char* read_from = GetReadPointerAndAdvance(length);
    if (read_from == nullptr) {
        return false;
    }
    *data = read_from;
    return true;
}

Pickle::Pickle() : header_(nullptr), header_size_(sizeof(Header)), capacity_after_header_(0), write_offset_(0) {
    Resize(kPayloadUnit);
    header_->payload_size = 0;
}

Pickle::Pickle(int header_size)
    : header_(nullptr),
      header_size_(AlignInt(header_size, sizeof(uint32_t))),
      capacity_after_header_(0),
      write_offset_(0) {
    CHECK_GE(static_cast<size_t>(header_size), sizeof(Header));
    if (header_size_ < sizeof(Header)) {
        header_size_ = sizeof(Header);
    }
    Resize(kPayloadUnit);
    header_->payload_size = 0;
}

Pickle::Pickle(const char* data, int data_len)
    : header_(reinterpret_cast<Header*>(const_cast<char*>(data))),
      header_size_(0),
      capacity_after_header_(kCapacityReadOnly),
      write_offset_(0) {
    if (data != nullptr && data_len >= static_cast<int>(sizeof(Header))) {
        header_size_ = data_len - LoadPayloadSize(data);
    }
    if (header_size_ > static_cast<unsigned int>(data_len)) {
        header_size_ = 0;
    }
    if (header_size_ != AlignInt(header_size_, sizeof(uint32_t))) {
        header_size_ = 0;
    }
    if (header_size_ == 0) {
        header_ = nullptr;
    } else {
        write_offset_ = LoadPayloadSize(data);
    }
}

Pickle::Pickle(const Pickle& other)
    : header_(nullptr), header_size_(sizeof(Header)), capacity_after_header_(0), write_offset_(0) {
    if (other.header_ == nullptr) {
        Resize(kPayloadUnit);
        header_->payload_size = 0;
        return;
    }
    header_size_ = other.header_size_;
    const size_t payload_size = other.payload_size();
    Resize(header_size_ + payload_size);
    memcpy(header_, other.header_, header_size_ + payload_size);
    write_offset_ = payload_size;
}

Pickle::~Pickle() {
    if (capacity_after_header_ != kCapacityReadOnly) {
        free(header_);
    }
}

Pickle& Pickle::operator=(const Pickle& other) {
    if (this == &other) {
        return *this;
    }
    if (capacity_after_header_ == kCapacityReadOnly) {
        header_ = nullptr;
        capacity_after_header_ = 0;
    }
    if (header_size_ != other.header_size_ || other.header_ == nullptr) {
        free(header_);
        header_ = nullptr;
        capacity_after_header_ = 0;
        header_size_ = other.header_ != nullptr ? other.header_size_ : sizeof(Header);
    }
    const size_t payload_size = other.payload_size();
    Resize(payload_size);
    if (other.header_ != nullptr) {
        memcpy(header_, other.header_, header_size_ + payload_size);
    } else {
        header_->payload_size = 0;
    }
    write_offset_ = payload_size;
    return *this;
}

size_t Pickle::payload_size() const { return header_ != nullptr ? LoadPayloadSize(header_) : 0; }

bool Pickle::WriteString(const std::string& value) {
    if (!WriteInt(static_cast<int>(value.size()))) {
        return false;
    }
    return WriteBytes(value.data(), static_cast<int>(value.size()));
}

bool Pickle::WriteWString(const std::wstring& value) {
    if (!WriteInt(static_cast<int>(value.size()))) {
        return false;
    }
    return WriteBytes(value.data(), static_cast<int>(value.size() * sizeof(wchar_t)));
}

bool Pickle::WriteString16(const string16& value) {
    if (!WriteInt(static_cast<int>(value.size()))) {
        return false;
    }
    return WriteBytes(value.data(), static_cast<int>(value.size() * sizeof(char16)));
}

bool Pickle::WriteData(const char* data, int length) {
    return length >= 0 && WriteInt(length) && WriteBytes(data, length);
}

bool Pickle::WriteBytes(const void* data, int length) {
    WriteBytesCommon(data, length);
    return true;
}

void Pickle::Reserve(size_t length) {
    const size_t data_len = AlignInt(length, sizeof(uint32_t));
    const size_t new_size = write_offset_ + data_len;
    if (new_size > capacity_after_header_) {
        Resize(capacity_after_header_ * 2 + new_size);
    }
}

void Pickle::WriteBytesCommon(const void* data, size_t length) {
    // Bytes the caller lent are never written.
    FATAL_CHECK(capacity_after_header_ != kCapacityReadOnly);
    const size_t data_len = AlignInt(length, sizeof(uint32_t));
    const size_t new_size = write_offset_ + data_len;
    if (new_size > capacity_after_header_) {
        Resize(std::max(capacity_after_header_ * 2, new_size));
    }
    char* write = reinterpret_cast<char*>(header_) + header_size_ + write_offset_;
    if (length > 0) {
        memcpy(write, data, length);
    }
    memset(write + length, 0, data_len - length);
    header_->payload_size = static_cast<uint32_t>(new_size);
    write_offset_ = new_size;
}

void Pickle::Resize(size_t new_capacity) {
    // Bytes the caller lent are never reallocated.
    FATAL_CHECK(capacity_after_header_ != kCapacityReadOnly);
    new_capacity = AlignInt(new_capacity, kPayloadUnit);
    void* p = realloc(header_, header_size_ + new_capacity);
    FATAL_CHECK(p);
    header_ = reinterpret_cast<Header*>(p);
    capacity_after_header_ = new_capacity;
}

const char* Pickle::FindNext(size_t header_size, const char* range_start, const char* range_end) {
    if (range_end < range_start) {
        return nullptr;
    }
    const size_t length = static_cast<size_t>(range_end - range_start);
    if (length < sizeof(Header) || length < header_size) {
        return nullptr;
    }
    const size_t payload_size = LoadPayloadSize(range_start);
    if (payload_size > length - header_size) {
        return nullptr;
    }
    return range_start + header_size + payload_size;
}

}  // namespace base
