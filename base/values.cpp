#include "base/values.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

// A deep copy without empty dictionaries and lists, or null when nothing of node remains.
Value* CopyWithoutEmptyChildren(const Value* node) {
    switch (node->GetType()) {
        case Value::TYPE_LIST: {
            const ListValue* list = static_cast<const ListValue*>(node);
            ListValue* copy = new ListValue;
            for (const Value* child : *list) {
                Value* child_copy = CopyWithoutEmptyChildren(child);
                if (child_copy != nullptr) {
                    copy->Append(child_copy);
                }
            }
            if (!copy->empty()) {
                return copy;
            }
            delete copy;
            return nullptr;
        }
        case Value::TYPE_DICTIONARY: {
            const DictionaryValue* dict = static_cast<const DictionaryValue*>(node);
            DictionaryValue* copy = new DictionaryValue;
            for (DictionaryValue::Iterator it(*dict); !it.IsAtEnd(); it.Advance()) {
                Value* child_copy = CopyWithoutEmptyChildren(&it.value());
                if (child_copy != nullptr) {
                    copy->SetWithoutPathExpansion(it.key(), child_copy);
                }
            }
            if (!copy->empty()) {
                return copy;
            }
            delete copy;
            return nullptr;
        }
        default:
            return node->DeepCopy();
    }
}

// Hands *child to *out_value (deleting what that held) or deletes it.
void HandOver(Value* child, std::unique_ptr<Value>* out_value) {
    if (out_value != nullptr) {
        out_value->reset(child);
    } else {
        delete child;
    }
}

}  // namespace

Value::~Value() {}

Value* Value::CreateNullValue() { return new Value(TYPE_NULL); }

Value* Value::CreateBooleanValue(bool in_value) { return new FundamentalValue(in_value); }

Value* Value::CreateIntegerValue(int in_value) { return new FundamentalValue(in_value); }

Value* Value::CreateDoubleValue(double in_value) { return new FundamentalValue(in_value); }

StringValue* Value::CreateStringValue(const std::string& in_value) {
    return new StringValue(in_value);
}

StringValue* Value::CreateStringValue(const string16& in_value) {
    return new StringValue(in_value);
}

bool Value::GetAsBoolean(bool*) const { return false; }
bool Value::GetAsInteger(int*) const { return false; }
bool Value::GetAsDouble(double*) const { return false; }
bool Value::GetAsString(std::string*) const { return false; }
bool Value::GetAsString(string16*) const { return false; }
bool Value::GetAsString(const StringValue**) const { return false; }
bool Value::GetAsList(ListValue**) { return false; }
bool Value::GetAsList(const ListValue**) const { return false; }
bool Value::GetAsDictionary(DictionaryValue**) { return false; }
bool Value::GetAsDictionary(const DictionaryValue**) const { return false; }

Value* Value::DeepCopy() const { return CreateNullValue(); }

bool Value::Equals(const Value* other) const { return other->IsType(TYPE_NULL); }

bool Value::Equals(const Value* a, const Value* b) {
    if (a == nullptr || b == nullptr) {
        return a == nullptr && b == nullptr;
    }
    return a->Equals(b);
}

Value::Value(Type type) : type_(type) {}

Value::Value(const Value& that) : type_(that.type_) {}

Value& Value::operator=(const Value& that) {
    type_ = that.type_;
    return *this;
}

FundamentalValue::FundamentalValue(bool in_value) : Value(TYPE_BOOLEAN), boolean_value_(in_value) {}

FundamentalValue::FundamentalValue(int in_value) : Value(TYPE_INTEGER), integer_value_(in_value) {}

FundamentalValue::FundamentalValue(double in_value) : Value(TYPE_DOUBLE), double_value_(in_value) {
    if (!std::isfinite(double_value_)) {
        double_value_ = 0.0;
    }
}

FundamentalValue::~FundamentalValue() {}

bool FundamentalValue::GetAsBoolean(bool* out_value) const {
    if (out_value != nullptr && IsType(TYPE_BOOLEAN)) {
        *out_value = boolean_value_;
    }
    return IsType(TYPE_BOOLEAN);
}

bool FundamentalValue::GetAsInteger(int* out_value) const {
    if (out_value != nullptr && IsType(TYPE_INTEGER)) {
        *out_value = integer_value_;
    }
    return IsType(TYPE_INTEGER);
}

bool FundamentalValue::GetAsDouble(double* out_value) const {
    if (out_value != nullptr && IsType(TYPE_DOUBLE)) {
        *out_value = double_value_;
    } else if (out_value != nullptr && IsType(TYPE_INTEGER)) {
        *out_value = integer_value_;
    }
    return IsType(TYPE_DOUBLE) || IsType(TYPE_INTEGER);
}

FundamentalValue* FundamentalValue::DeepCopy() const {
    switch (GetType()) {
        case TYPE_BOOLEAN:
            return new FundamentalValue(boolean_value_);
        case TYPE_INTEGER:
            return new FundamentalValue(integer_value_);
        default:
            return new FundamentalValue(double_value_);
    }
}

bool FundamentalValue::Equals(const Value* other) const {
    if (other->GetType() != GetType()) {
        return false;
    }
    switch (GetType()) {
        case TYPE_BOOLEAN: {
            bool lhs, rhs;
            return GetAsBoolean(&lhs) && other->GetAsBoolean(&rhs) && lhs == rhs;
        }
        case TYPE_INTEGER: {
            int lhs, rhs;
            return GetAsInteger(&lhs) && other->GetAsInteger(&rhs) && lhs == rhs;
        }
        default: {
            double lhs, rhs;
            return GetAsDouble(&lhs) && other->GetAsDouble(&rhs) && lhs == rhs;
        }
    }
}

StringValue::StringValue(const std::string& in_value) : Value(TYPE_STRING), value_(in_value) {}

StringValue::StringValue(const string16& in_value)
    : Value(TYPE_STRING), value_(UTF16ToUTF8(in_value)) {}

StringValue::~StringValue() {}

bool StringValue::GetAsString(std::string* out_value) const {
    if (out_value != nullptr) {
        *out_value = value_;
    }
    return true;
}

bool StringValue::GetAsString(string16* out_value) const {
    if (out_value != nullptr) {
        *out_value = UTF8ToUTF16(value_);
    }
    return true;
}

bool StringValue::GetAsString(const StringValue** out_value) const {
    if (out_value != nullptr) {
        *out_value = this;
    }
    return true;
}

StringValue* StringValue::DeepCopy() const { return CreateStringValue(value_); }

bool StringValue::Equals(const Value* other) const {
    if (other->GetType() != GetType()) {
        return false;
    }
    std::string lhs, rhs;
    return GetAsString(&lhs) && other->GetAsString(&rhs) && lhs == rhs;
}

BinaryValue::BinaryValue() : Value(TYPE_BINARY), size_(0) {}

BinaryValue::BinaryValue(std::unique_ptr<char[]> buffer, size_t size)
    : Value(TYPE_BINARY), buffer_(std::move(buffer)), size_(size) {}

BinaryValue::~BinaryValue() {}

BinaryValue* BinaryValue::CreateWithCopiedBuffer(const char* buffer, size_t size) {
    std::unique_ptr<char[]> copy(new char[size]);
    if (size > 0) {
        memcpy(copy.get(), buffer, size);
    }
    return new BinaryValue(std::move(copy), size);
}

BinaryValue* BinaryValue::DeepCopy() const { return CreateWithCopiedBuffer(buffer_.get(), size_); }

bool BinaryValue::Equals(const Value* other) const {
    if (other->GetType() != GetType()) {
        return false;
    }
    const BinaryValue* that = static_cast<const BinaryValue*>(other);
    return that->size_ == size_ && (size_ == 0 || memcmp(buffer_.get(), that->buffer_.get(), size_) == 0);
}

DictionaryValue::DictionaryValue() : Value(TYPE_DICTIONARY) {}

DictionaryValue::~DictionaryValue() { Clear(); }

bool DictionaryValue::GetAsDictionary(DictionaryValue** out_value) {
    if (out_value != nullptr) {
        *out_value = this;
    }
    return true;
}

bool DictionaryValue::GetAsDictionary(const DictionaryValue** out_value) const {
    if (out_value != nullptr) {
        *out_value = this;
    }
    return true;
}

bool DictionaryValue::HasKey(const std::string& key) const {
    return dictionary_.find(key) != dictionary_.end();
}

void DictionaryValue::Clear() {
    for (ValueMap::value_type& entry : dictionary_) {
        delete entry.second;
    }
    dictionary_.clear();
}

void DictionaryValue::Set(const std::string& path, Value* in_value) {
    std::string current_path(path);
    DictionaryValue* current_dictionary = this;
    for (size_t delimiter = current_path.find('.'); delimiter != std::string::npos;
         delimiter = current_path.find('.')) {
        const std::string key(current_path, 0, delimiter);
        DictionaryValue* child = nullptr;
        if (!current_dictionary->GetDictionaryWithoutPathExpansion(key, &child)) {
            child = new DictionaryValue;
            current_dictionary->SetWithoutPathExpansion(key, child);
        }
        current_dictionary = child;
        current_path.erase(0, delimiter + 1);
    }
    current_dictionary->SetWithoutPathExpansion(current_path, in_value);
}

void DictionaryValue::SetBoolean(const std::string& path, bool in_value) {
    Set(path, CreateBooleanValue(in_value));
}
void DictionaryValue::SetInteger(const std::string& path, int in_value) {
    Set(path, CreateIntegerValue(in_value));
}
void DictionaryValue::SetDouble(const std::string& path, double in_value) {
    Set(path, CreateDoubleValue(in_value));
}
void DictionaryValue::SetString(const std::string& path, const std::string& in_value) {
    Set(path, CreateStringValue(in_value));
}
void DictionaryValue::SetString(const std::string& path, const string16& in_value) {
    Set(path, CreateStringValue(in_value));
}

void DictionaryValue::SetWithoutPathExpansion(const std::string& key, Value* in_value) {
    Value*& slot = dictionary_[key];
    if (slot == in_value) {
        return;  // already stored here: deleting it first would leave a dangling child
    }
    delete slot;
    slot = in_value;
}

void DictionaryValue::SetBooleanWithoutPathExpansion(const std::string& path, bool in_value) {
    SetWithoutPathExpansion(path, CreateBooleanValue(in_value));
}
void DictionaryValue::SetIntegerWithoutPathExpansion(const std::string& path, int in_value) {
    SetWithoutPathExpansion(path, CreateIntegerValue(in_value));
}
void DictionaryValue::SetDoubleWithoutPathExpansion(const std::string& path, double in_value) {
    SetWithoutPathExpansion(path, CreateDoubleValue(in_value));
}
void DictionaryValue::SetStringWithoutPathExpansion(const std::string& path,
                                                    const std::string& in_value) {
    SetWithoutPathExpansion(path, CreateStringValue(in_value));
}
void DictionaryValue::SetStringWithoutPathExpansion(const std::string& path,
                                                    const string16& in_value) {
    SetWithoutPathExpansion(path, CreateStringValue(in_value));
}

bool DictionaryValue::Get(const std::string& path, const Value** out_value) const {
    std::string current_path(path);
    const DictionaryValue* current_dictionary = this;
    for (size_t delimiter = current_path.find('.'); delimiter != std::string::npos;
         delimiter = current_path.find('.')) {
        const DictionaryValue* child = nullptr;
        if (!current_dictionary->GetDictionaryWithoutPathExpansion(current_path.substr(0, delimiter),
                                                                   &child)) {
            return false;
        }
        current_dictionary = child;
        current_path.erase(0, delimiter + 1);
    }
    return current_dictionary->GetWithoutPathExpansion(current_path, out_value);
}

bool DictionaryValue::Get(const std::string& path, Value** out_value) {
    return static_cast<const DictionaryValue&>(*this).Get(path,
                                                           const_cast<const Value**>(out_value));
}

bool DictionaryValue::GetBoolean(const std::string& path, bool* out_value) const {
    const Value* value;
    return Get(path, &value) && value->GetAsBoolean(out_value);
}

bool DictionaryValue::GetInteger(const std::string& path, int* out_value) const {
    const Value* value;
    return Get(path, &value) && value->GetAsInteger(out_value);
}

bool DictionaryValue::GetDouble(const std::string& path, double* out_value) const {
    const Value* value;
    return Get(path, &value) && value->GetAsDouble(out_value);
}

bool DictionaryValue::GetString(const std::string& path, std::string* out_value) const {
    const Value* value;
    return Get(path, &value) && value->GetAsString(out_value);
}

bool DictionaryValue::GetString(const std::string& path, string16* out_value) const {
    const Value* value;
    return Get(path, &value) && value->GetAsString(out_value);
}

bool DictionaryValue::GetStringASCII(const std::string& path, std::string* out_value) const {
    std::string out;
    if (!GetString(path, &out) || !IsStringASCII(out)) {
        return false;
    }
    out_value->assign(out);
    return true;
}

namespace {

// The child lookup finds, when it has exactly type; its pointer into *out_value when given.
template <typename Out, typename Lookup>
bool GetTyped(const Lookup& lookup, Value::Type type, Out** out_value) {
    const Value* value = nullptr;
    if (!lookup(&value) || !value->IsType(type)) {
        return false;
    }
    if (out_value != nullptr) {
        *out_value = static_cast<Out*>(const_cast<Value*>(value));
    }
    return true;
}

}  // namespace

bool DictionaryValue::GetBinary(const std::string& path, const BinaryValue** out_value) const {
    return GetTyped([&](const Value** v) { return Get(path, v); }, TYPE_BINARY, out_value);
}
bool DictionaryValue::GetBinary(const std::string& path, BinaryValue** out_value) {
    return GetTyped([&](const Value** v) { return Get(path, v); }, TYPE_BINARY, out_value);
}
bool DictionaryValue::GetDictionary(const std::string& path,
                                    const DictionaryValue** out_value) const {
    return GetTyped([&](const Value** v) { return Get(path, v); }, TYPE_DICTIONARY, out_value);
}
bool DictionaryValue::GetDictionary(const std::string& path, DictionaryValue** out_value) {
    return GetTyped([&](const Value** v) { return Get(path, v); }, TYPE_DICTIONARY, out_value);
}
bool DictionaryValue::GetList(const std::string& path, const ListValue** out_value) const {
    return GetTyped([&](const Value** v) { return Get(path, v); }, TYPE_LIST, out_value);
}
bool DictionaryValue::GetList(const std::string& path, ListValue** out_value) {
    return GetTyped([&](const Value** v) { return Get(path, v); }, TYPE_LIST, out_value);
}

bool DictionaryValue::GetWithoutPathExpansion(const std::string& key,
                                              const Value** out_value) const {
    const ValueMap::const_iterator entry = dictionary_.find(key);
    if (entry == dictionary_.end()) {
        return false;
    }
    if (out_value != nullptr) {
        *out_value = entry->second;
    }
    return true;
}

bool DictionaryValue::GetWithoutPathExpansion(const std::string& key, Value** out_value) {
    return static_cast<const DictionaryValue&>(*this).GetWithoutPathExpansion(
        key, const_cast<const Value**>(out_value));
}

bool DictionaryValue::GetBooleanWithoutPathExpansion(const std::string& key,
                                                     bool* out_value) const {
    const Value* value;
    return GetWithoutPathExpansion(key, &value) && value->GetAsBoolean(out_value);
}

bool DictionaryValue::GetIntegerWithoutPathExpansion(const std::string& key,
                                                     int* out_value) const {
    const Value* value;
    return GetWithoutPathExpansion(key, &value) && value->GetAsInteger(out_value);
}

bool DictionaryValue::GetDoubleWithoutPathExpansion(const std::string& key,
                                                    double* out_value) const {
    const Value* value;
    return GetWithoutPathExpansion(key, &value) && value->GetAsDouble(out_value);
}

bool DictionaryValue::GetStringWithoutPathExpansion(const std::string& key,
                                                    std::string* out_value) const {
    const Value* value;
    return GetWithoutPathExpansion(key, &value) && value->GetAsString(out_value);
}

bool DictionaryValue::GetStringWithoutPathExpansion(const std::string& key,
                                                    string16* out_value) const {
    const Value* value;
    return GetWithoutPathExpansion(key, &value) && value->GetAsString(out_value);
}

bool DictionaryValue::GetDictionaryWithoutPathExpansion(const std::string& key,
                                                        const DictionaryValue** out_value) const {
    return GetTyped([&](const Value** v) { return GetWithoutPathExpansion(key, v); }, TYPE_DICTIONARY, out_value);
}

bool DictionaryValue::GetDictionaryWithoutPathExpansion(const std::string& key,
                                                        DictionaryValue** out_value) {
    return GetTyped([&](const Value** v) { return GetWithoutPathExpansion(key, v); }, TYPE_DICTIONARY, out_value);
}

bool DictionaryValue::GetListWithoutPathExpansion(const std::string& key,
                                                  const ListValue** out_value) const {
    return GetTyped([&](const Value** v) { return GetWithoutPathExpansion(key, v); }, TYPE_LIST, out_value);
}

bool DictionaryValue::GetListWithoutPathExpansion(const std::string& key,
                                                  ListValue** out_value) {
    return GetTyped([&](const Value** v) { return GetWithoutPathExpansion(key, v); }, TYPE_LIST, out_value);
}

bool DictionaryValue::Remove(const std::string& path, std::unique_ptr<Value>* out_value) {
    const size_t delimiter = path.rfind('.');
    if (delimiter == std::string::npos) {
        return RemoveWithoutPathExpansion(path, out_value);
    }
    DictionaryValue* parent = nullptr;
    if (!GetDictionary(path.substr(0, delimiter), &parent)) {
        return false;
    }
    return parent->RemoveWithoutPathExpansion(path.substr(delimiter + 1), out_value);
}

bool DictionaryValue::RemoveWithoutPathExpansion(const std::string& key,
                                                 std::unique_ptr<Value>* out_value) {
    const ValueMap::iterator entry = dictionary_.find(key);
    if (entry == dictionary_.end()) {
        return false;
    }
    Value* child = entry->second;
    dictionary_.erase(entry);
    HandOver(child, out_value);
    return true;
}

bool DictionaryValue::RemovePath(const std::string& path, std::unique_ptr<Value>* out_value) {
    const size_t delimiter = path.find('.');
    if (delimiter == std::string::npos) {
        return RemoveWithoutPathExpansion(path, out_value);
    }
    const std::string subdict_path = path.substr(0, delimiter);
    DictionaryValue* subdict = nullptr;
    if (!GetDictionaryWithoutPathExpansion(subdict_path, &subdict)) {
        return false;
    }
    const bool result = subdict->RemovePath(path.substr(delimiter + 1), out_value);
    if (result && subdict->empty()) {
        RemoveWithoutPathExpansion(subdict_path, nullptr);
    }
    return result;
}

DictionaryValue* DictionaryValue::DeepCopyWithoutEmptyChildren() const {
    Value* copy = CopyWithoutEmptyChildren(this);
    return copy != nullptr ? static_cast<DictionaryValue*>(copy) : new DictionaryValue;
}

void DictionaryValue::MergeDictionary(const DictionaryValue* dictionary) {
    for (Iterator it(*dictionary); !it.IsAtEnd(); it.Advance()) {
        const Value* merge_value = &it.value();
        if (merge_value->IsType(TYPE_DICTIONARY)) {
            DictionaryValue* sub_dict = nullptr;
            if (GetDictionaryWithoutPathExpansion(it.key(), &sub_dict)) {
                sub_dict->MergeDictionary(static_cast<const DictionaryValue*>(merge_value));
                continue;
            }
        }
        SetWithoutPathExpansion(it.key(), merge_value->DeepCopy());
    }
}

void DictionaryValue::Swap(DictionaryValue* other) { dictionary_.swap(other->dictionary_); }

DictionaryValue::Iterator::Iterator(const DictionaryValue& target)
    : target_(target), it_(target.dictionary_.begin()) {}

DictionaryValue* DictionaryValue::DeepCopy() const {
    DictionaryValue* result = new DictionaryValue;
    for (const ValueMap::value_type& entry : dictionary_) {
        result->SetWithoutPathExpansion(entry.first, entry.second->DeepCopy());
    }
    return result;
}

bool DictionaryValue::Equals(const Value* other) const {
    if (other->GetType() != GetType()) {
        return false;
    }
    const DictionaryValue* other_dict = static_cast<const DictionaryValue*>(other);
    Iterator lhs_it(*this);
    Iterator rhs_it(*other_dict);
    while (!lhs_it.IsAtEnd() && !rhs_it.IsAtEnd()) {
        if (lhs_it.key() != rhs_it.key() || !lhs_it.value().Equals(&rhs_it.value())) {
            return false;
        }
        lhs_it.Advance();
        rhs_it.Advance();
    }
    return lhs_it.IsAtEnd() && rhs_it.IsAtEnd();
}

ListValue::ListValue() : Value(TYPE_LIST) {}

ListValue::~ListValue() { Clear(); }

void ListValue::Clear() {
    for (Value* child : list_) {
        delete child;
    }
    list_.clear();
}

bool ListValue::Set(size_t index, Value* in_value) {
    if (in_value == nullptr) {
        return false;
    }
    if (index >= list_.size()) {
        while (index > list_.size()) {
            Append(CreateNullValue());
        }
        Append(in_value);
    } else if (list_[index] != in_value) {
        delete list_[index];
        list_[index] = in_value;
    }
    return true;
}

bool ListValue::Get(size_t index, const Value** out_value) const {
    if (index >= list_.size()) {
        return false;
    }
    if (out_value != nullptr) {
        *out_value = list_[index];
    }
    return true;
}

bool ListValue::Get(size_t index, Value** out_value) {
    return static_cast<const ListValue&>(*this).Get(index, const_cast<const Value**>(out_value));
}

bool ListValue::GetBoolean(size_t index, bool* out_value) const {
    const Value* value;
    return Get(index, &value) && value->GetAsBoolean(out_value);
}

bool ListValue::GetInteger(size_t index, int* out_value) const {
    const Value* value;
    return Get(index, &value) && value->GetAsInteger(out_value);
}

bool ListValue::GetDouble(size_t index, double* out_value) const {
    const Value* value;
    return Get(index, &value) && value->GetAsDouble(out_value);
}

bool ListValue::GetString(size_t index, std::string* out_value) const {
    const Value* value;
    return Get(index, &value) && value->GetAsString(out_value);
}

bool ListValue::GetString(size_t index, string16* out_value) const {
    const Value* value;
    return Get(index, &value) && value->GetAsString(out_value);
}

bool ListValue::GetBinary(size_t index, const BinaryValue** out_value) const {
    return GetTyped([&](const Value** v) { return Get(index, v); }, TYPE_BINARY, out_value);
}
bool ListValue::GetBinary(size_t index, BinaryValue** out_value) {
    return GetTyped([&](const Value** v) { return Get(index, v); }, TYPE_BINARY, out_value);
}
bool ListValue::GetDictionary(size_t index, const DictionaryValue** out_value) const {
    return GetTyped([&](const Value** v) { return Get(index, v); }, TYPE_DICTIONARY, out_value);
}
bool ListValue::GetDictionary(size_t index, DictionaryValue** out_value) {
    return GetTyped([&](const Value** v) { return Get(index, v); }, TYPE_DICTIONARY, out_value);
}
bool ListValue::GetList(size_t index, const ListValue** out_value) const {
    return GetTyped([&](const Value** v) { return Get(index, v); }, TYPE_LIST, out_value);
}
bool ListValue::GetList(size_t index, ListValue** out_value) {
    return GetTyped([&](const Value** v) { return Get(index, v); }, TYPE_LIST, out_value);
}

bool ListValue::Remove(size_t index, std::unique_ptr<Value>* out_value) {
    if (index >= list_.size()) {
        return false;
    }
    Value* child = list_[index];
    list_.erase(list_.begin() + index);
    HandOver(child, out_value);
    return true;
}

bool ListValue::Remove(const Value& value, size_t* index) {
    for (ValueVector::iterator it = list_.begin(); it != list_.end(); ++it) {
        if ((*it)->Equals(&value)) {
            const size_t previous_index = it - list_.begin();
            delete *it;
            list_.erase(it);
            if (index != nullptr) {
                *index = previous_index;
            }
            return true;
        }
    }
    return false;
}

ListValue::iterator ListValue::Erase(iterator iter, std::unique_ptr<Value>* out_value) {
    Value* child = *iter;
    iterator next = list_.erase(iter);
    HandOver(child, out_value);
    return next;
}

void ListValue::Append(Value* in_value) { list_.push_back(in_value); }
void ListValue::AppendBoolean(bool in_value) { Append(CreateBooleanValue(in_value)); }
void ListValue::AppendInteger(int in_value) { Append(CreateIntegerValue(in_value)); }
void ListValue::AppendDouble(double in_value) { Append(CreateDoubleValue(in_value)); }
void ListValue::AppendString(const std::string& in_value) { Append(CreateStringValue(in_value)); }
void ListValue::AppendString(const string16& in_value) { Append(CreateStringValue(in_value)); }

void ListValue::AppendStrings(const std::vector<std::string>& in_values) {
    for (const std::string& value : in_values) {
        AppendString(value);
    }
}

void ListValue::AppendStrings(const std::vector<string16>& in_values) {
    for (const string16& value : in_values) {
        AppendString(value);
    }
}

bool ListValue::AppendIfNotPresent(Value* in_value) {
    for (const Value* child : list_) {
        if (child->Equals(in_value)) {
            delete in_value;
            return false;
        }
    }
    list_.push_back(in_value);
    return true;
}

bool ListValue::Insert(size_t index, Value* in_value) {
    if (index > list_.size()) {
        return false;
    }
    list_.insert(list_.begin() + index, in_value);
    return true;
}

ListValue::const_iterator ListValue::Find(const Value& value) const {
    return std::find_if(list_.begin(), list_.end(),
                        [&value](const Value* child) { return value.Equals(child); });
}

void ListValue::Swap(ListValue* other) { list_.swap(other->list_); }

bool ListValue::GetAsList(ListValue** out_value) {
    if (out_value != nullptr) {
        *out_value = this;
    }
    return true;
}

bool ListValue::GetAsList(const ListValue** out_value) const {
    if (out_value != nullptr) {
        *out_value = this;
    }
    return true;
}

ListValue* ListValue::DeepCopy() const {
    ListValue* result = new ListValue;
    for (const Value* child : list_) {
        result->Append(child->DeepCopy());
    }
    return result;
}

bool ListValue::Equals(const Value* other) const {
    if (other->GetType() != GetType()) {
        return false;
    }
    const ListValue* other_list = static_cast<const ListValue*>(other);
    if (other_list->list_.size() != list_.size()) {
        return false;
    }
    for (size_t i = 0; i < list_.size(); ++i) {
        if (!list_[i]->Equals(other_list->list_[i])) {
            return false;
        }
    }
    return true;
}

ValueSerializer::~ValueSerializer() {}

}  // namespace base
