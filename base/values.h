// A tree of typed values (null, boolean, integer, double, string, binary, dictionary, list) in
// which every container owns its children: the in-memory form of JSON documents (the reader in
// base/json/json_reader.h builds trees, the writer in base/json/json_writer.h prints them).
//
//   base::DictionaryValue params;
//   params.SetInteger("bucket_count", 50);          // takes ownership of what it stores
//   params.SetString("limits.name", "io");          // "." separates nested dictionaries
//   int n = 0;
//   params.GetInteger("bucket_count", &n);          // false (n untouched) when missing
//
// Ownership: Set, Append, Insert and the SetWithoutPathExpansion family take ownership of the
// value passed in; getters hand out borrowed pointers valid while the child stays in its
// container; a removal hands the child to the caller's holder when one is given and deletes it
// otherwise; destroying or clearing a container deletes every child. Storing the very object a
// place already holds changes nothing. Values carry no locks: one thread at a time per tree.

#pragma once

#include <stddef.h>

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/string_piece.h"

namespace base {

class DictionaryValue;
class ListValue;
class StringValue;
class Value;

typedef std::vector<Value*> ValueVector;
typedef std::map<std::string, Value*> ValueMap;

class Value {
public:
    enum Type {
        TYPE_NULL = 0,
        TYPE_BOOLEAN,
        TYPE_INTEGER,
        TYPE_DOUBLE,
        TYPE_STRING,
        TYPE_BINARY,
        TYPE_DICTIONARY,
        TYPE_LIST,
    };

    virtual ~Value();

    // New values owned by the caller.
    static Value* CreateNullValue();
    static Value* CreateBooleanValue(bool in_value);
    static Value* CreateIntegerValue(int in_value);
    // NaN and the infinities are stored as 0.0.
    static Value* CreateDoubleValue(double in_value);
    static StringValue* CreateStringValue(const std::string& in_value);
    static StringValue* CreateStringValue(const string16& in_value);

    Type GetType() const { return type_; }
    bool IsType(Type type) const { return type == type_; }

    // Typed access: true when the value is of the type asked for (GetAsDouble also takes
    // integers), with the value in *out_value when it is not null; otherwise false and *out_value
    // untouched.
    virtual bool GetAsBoolean(bool* out_value) const;
    virtual bool GetAsInteger(int* out_value) const;
    virtual bool GetAsDouble(double* out_value) const;
    virtual bool GetAsString(std::string* out_value) const;
    virtual bool GetAsString(string16* out_value) const;
    // Only StringValue objects answer true.
    virtual bool GetAsString(const StringValue** out_value) const;
    virtual bool GetAsList(ListValue** out_value);
    virtual bool GetAsList(const ListValue** out_value) const;
    virtual bool GetAsDictionary(DictionaryValue** out_value);
    virtual bool GetAsDictionary(const DictionaryValue** out_value) const;

    // A deep copy owned by the caller.
    virtual Value* DeepCopy() const;
    // Same type and contents (doubles by IEEE equality, dictionaries in key order).
    virtual bool Equals(const Value* other) const;
    // Both null, or both non-null and equal.
    static bool Equals(const Value* a, const Value* b);

protected:
    explicit Value(Type type);
    Value(const Value& that);
    Value& operator=(const Value& that);

private:
    Type type_;
};

// A boolean, an integer or a double.
class FundamentalValue : public Value {
public:
    explicit FundamentalValue(bool in_value);
    explicit FundamentalValue(int in_value);
    explicit FundamentalValue(double in_value);
    ~FundamentalValue() override;

    bool GetAsBoolean(bool* out_value) const override;
    bool GetAsInteger(int* out_value) const override;
    bool GetAsDouble(double* out_value) const override;
    FundamentalValue* DeepCopy() const override;
    bool Equals(const Value* other) const override;

private:
    union {
        bool boolean_value_;
        int integer_value_;
        double double_value_;
    };
};

// UTF-8 text (copied unchecked from a std::string; converted from UTF-16).
class StringValue : public Value {
public:
    explicit StringValue(const std::string& in_value);
    explicit StringValue(const string16& in_value);
    ~StringValue() override;

    std::string& GetString() { return value_; }
    const std::string& GetString() const { return value_; }

    bool GetAsString(std::string* out_value) const override;
    bool GetAsString(string16* out_value) const override;
    bool GetAsString(const StringValue** out_value) const override;
    StringValue* DeepCopy() const override;
    bool Equals(const Value* other) const override;

private:
    std::string value_;
};

// Owned bytes.
class BinaryValue : public Value {
public:
    // No buffer, size 0.
    BinaryValue();
    // Takes over buffer.
    BinaryValue(std::unique_ptr<char[]> buffer, size_t size);
    ~BinaryValue() override;

    static BinaryValue* CreateWithCopiedBuffer(const char* buffer, size_t size);

    size_t GetSize() const { return size_; }
    char* GetBuffer() { return buffer_.get(); }
    const char* GetBuffer() const { return buffer_.get(); }

    BinaryValue* DeepCopy() const override;
    bool Equals(const Value* other) const override;

private:
    BinaryValue(const BinaryValue&) = delete;
    BinaryValue& operator=(const BinaryValue&) = delete;

    std::unique_ptr<char[]> buffer_;
    size_t size_;
};

// Children under byte-ordered keys. Operations named without "WithoutPathExpansion" take paths in
// which "." separates the keys of nested dictionaries; the others take one literal key.
class DictionaryValue : public Value {
public:
    DictionaryValue();
    ~DictionaryValue() override;

    bool GetAsDictionary(DictionaryValue** out_value) override;
    bool GetAsDictionary(const DictionaryValue** out_value) const override;

    bool HasKey(const std::string& key) const;
    size_t size() const { return dictionary_.size(); }
    bool empty() const { return dictionary_.empty(); }
    // Deletes every child.
    void Clear();

    // Stores in_value at path, creating (or replacing with) dictionaries along it. Never fails.
    void Set(const std::string& path, Value* in_value);
    void SetBoolean(const std::string& path, bool in_value);
    void SetInteger(const std::string& path, int in_value);
    void SetDouble(const std::string& path, double in_value);
    void SetString(const std::string& path, const std::string& in_value);
    void SetString(const std::string& path, const string16& in_value);

    // Stores in_value under the literal key, deleting what was there.
    void SetWithoutPathExpansion(const std::string& key, Value* in_value);
    void SetBooleanWithoutPathExpansion(const std::string& path, bool in_value);
    void SetIntegerWithoutPathExpansion(const std::string& path, int in_value);
    void SetDoubleWithoutPathExpansion(const std::string& path, double in_value);
    void SetStringWithoutPathExpansion(const std::string& path, const std::string& in_value);
    void SetStringWithoutPathExpansion(const std::string& path, const string16& in_value);

    // Lookups: false (output untouched) when a step is missing or of another type. The Binary,
    // Dictionary and List forms need exactly that type; GetDouble also takes integers.
    bool Get(const std::string& path, const Value** out_value) const;
    bool Get(const std::string& path, Value** out_value);
    bool GetBoolean(const std::string& path, bool* out_value) const;
    bool GetInteger(const std::string& path, int* out_value) const;
    bool GetDouble(const std::string& path, double* out_value) const;
    bool GetString(const std::string& path, std::string* out_value) const;
    bool GetString(const std::string& path, string16* out_value) const;
    // Only when the text is all ASCII.
    bool GetStringASCII(const std::string& path, std::string* out_value) const;
    bool GetBinary(const std::string& path, const BinaryValue** out_value) const;
    bool GetBinary(const std::string& path, BinaryValue** out_value);
    bool GetDictionary(const std::string& path, const DictionaryValue** out_value) const;
    bool GetDictionary(const std::string& path, DictionaryValue** out_value);
    bool GetList(const std::string& path, const ListValue** out_value) const;
    bool GetList(const std::string& path, ListValue** out_value);

    bool GetWithoutPathExpansion(const std::string& key, const Value** out_value) const;
    bool GetWithoutPathExpansion(const std::string& key, Value** out_value);
    bool GetBooleanWithoutPathExpansion(const std::string& key, bool* out_value) const;
    bool GetIntegerWithoutPathExpansion(const std::string& key, int* out_value) const;
    bool GetDoubleWithoutPathExpansion(const std::string& key, double* out_value) const;
    bool GetStringWithoutPathExpansion(const std::string& key, std::string* out_value) const;
    bool GetStringWithoutPathExpansion(const std::string& key, string16* out_value) const;
    bool GetDictionaryWithoutPathExpansion(const std::string& key,
                                           const DictionaryValue** out_value) const;
    bool GetDictionaryWithoutPathExpansion(const std::string& key, DictionaryValue** out_value);
    bool GetListWithoutPathExpansion(const std::string& key, const ListValue** out_value) const;
    bool GetListWithoutPathExpansion(const std::string& key, ListValue** out_value);

    // Removals: the child goes to *out_value when given (its former content is deleted), else it
    // is deleted. Remove leaves emptied parents; RemovePath prunes them all the way up.
    virtual bool Remove(const std::string& path, std::unique_ptr<Value>* out_value);
    virtual bool RemoveWithoutPathExpansion(const std::string& key,
                                            std::unique_ptr<Value>* out_value);
    virtual bool RemovePath(const std::string& path, std::unique_ptr<Value>* out_value);

    // A deep copy without the dictionaries and lists that are empty once their own empty children
    // are left out; an empty dictionary (never null) when nothing remains.
    DictionaryValue* DeepCopyWithoutEmptyChildren() const;
    // Deep copies of dictionary's entries, merging dictionaries under the same key recursively.
    void MergeDictionary(const DictionaryValue* dictionary);
    // Exchanges the whole contents.
    virtual void Swap(DictionaryValue* other);

    // Walks the entries in key order.
    class Iterator {
    public:
        explicit Iterator(const DictionaryValue& target);
        bool IsAtEnd() const { return it_ == target_.dictionary_.end(); }
        void Advance() { ++it_; }
        const std::string& key() const { return it_->first; }
        const Value& value() const { return *it_->second; }

    private:
        const DictionaryValue& target_;
        ValueMap::const_iterator it_;
    };

    DictionaryValue* DeepCopy() const override;
    bool Equals(const Value* other) const override;

private:
    DictionaryValue(const DictionaryValue&) = delete;
    DictionaryValue& operator=(const DictionaryValue&) = delete;

    ValueMap dictionary_;
};

class ListValue : public Value {
public:
    typedef ValueVector::iterator iterator;
    typedef ValueVector::const_iterator const_iterator;

    ListValue();
    ~ListValue() override;

    void Clear();
    size_t GetSize() const { return list_.size(); }
    bool empty() const { return list_.empty(); }

    // false for a null value. Beyond the end the list is padded with null values first.
    bool Set(size_t index, Value* in_value);

    // false (output untouched) when the index is out of range or the type does not fit.
    bool Get(size_t index, const Value** out_value) const;
    bool Get(size_t index, Value** out_value);
    bool GetBoolean(size_t index, bool* out_value) const;
    bool GetInteger(size_t index, int* out_value) const;
    bool GetDouble(size_t index, double* out_value) const;
    bool GetString(size_t index, std::string* out_value) const;
    bool GetString(size_t index, string16* out_value) const;
    bool GetBinary(size_t index, const BinaryValue** out_value) const;
    bool GetBinary(size_t index, BinaryValue** out_value);
    bool GetDictionary(size_t index, const DictionaryValue** out_value) const;
    bool GetDictionary(size_t index, DictionaryValue** out_value);
    bool GetList(size_t index, const ListValue** out_value) const;
    bool GetList(size_t index, ListValue** out_value);

    // The child goes to *out_value when given, else it is deleted.
    virtual bool Remove(size_t index, std::unique_ptr<Value>* out_value);
    // Deletes the first child equal to value; its former position into *index when given.
    bool Remove(const Value& value, size_t* index);
    // Removes the child at iter; returns the position after it.
    iterator Erase(iterator iter, std::unique_ptr<Value>* out_value);

    void Append(Value* in_value);
    void AppendBoolean(bool in_value);
    void AppendInteger(int in_value);
    void AppendDouble(double in_value);
    void AppendString(const std::string& in_value);
    void AppendString(const string16& in_value);
    void AppendStrings(const std::vector<std::string>& in_values);
    void AppendStrings(const std::vector<string16>& in_values);
    // Deletes in_value and answers false when an equal child exists; else appends it.
    bool AppendIfNotPresent(Value* in_value);
    // false (the caller keeps in_value) when index is beyond the size.
    bool Insert(size_t index, Value* in_value);
    // The first child that value.Equals() accepts, or end().
    const_iterator Find(const Value& value) const;

    virtual void Swap(ListValue* other);

    iterator begin() { return list_.begin(); }
    iterator end() { return list_.end(); }
    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }

    bool GetAsList(ListValue** out_value) override;
    bool GetAsList(const ListValue** out_value) const override;
    ListValue* DeepCopy() const override;
    bool Equals(const Value* other) const override;

private:
    ListValue(const ListValue&) = delete;
    ListValue& operator=(const ListValue&) = delete;

    ValueVector list_;
};

// Turns value trees into a stored form and back.
class ValueSerializer {
public:
    virtual ~ValueSerializer();
    virtual bool Serialize(const Value& root) = 0;
    // A new tree owned by the caller, or null (with the error code and text when asked).
    virtual Value* Deserialize(int* error_code, std::string* error_str) = 0;
};

// Writes the value as pretty-printed JSON (base/json/json_writer.h).
std::ostream& operator<<(std::ostream& out, const Value& value);

}  // namespace base
