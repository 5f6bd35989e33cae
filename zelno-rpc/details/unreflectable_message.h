// UnreflectableMessage<T>: the protobuf Message base of a message class T that has no descriptor
// and no reflection: a hand-written message (a container of ready-made bytes, a redis or memcache
// batch, a fixed-head frame) that has to travel through interfaces that take protobuf messages.
//
// Such a message is recognised by its type identity: GetDescriptor() and GetReflection() of every
// T are the address of UnreflectableMessage<T>::_instance, which nothing may dereference. Anything
// that needs real reflection (text format, DebugString, reflection-based merge) must not be given
// one. Protobuf's own encoding of it is empty; only the framework's serializers move its bytes.
//
// T derives from UnreflectableMessage<T> and provides Clear(), MergeFrom(const T&) (bring the
// base's MergeFrom(const Message&) into scope with a using-declaration) and a default constructor.
// The default instance of T is built during static initialisation (once, under the guard the
// compiler gives a template's static member) and lives until exit; nothing may rely on the
// default instance of one type being built before another source's start-up code runs.
// A message is used by one thread at a time; identities may be compared from any thread.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {

template <typename T>
class UnreflectableMessage : public google::protobuf::Message {
public:
    UnreflectableMessage() = default;
    // The base holds no data: copying it copies nothing; each T copies its own fields.
    UnreflectableMessage(const UnreflectableMessage&) : google::protobuf::Message() {}
    UnreflectableMessage& operator=(const UnreflectableMessage&) { return *this; }

    // The identity of T: the value of GetDescriptor() of every T.
    static const google::protobuf::Descriptor* descriptor() {
        return reinterpret_cast<const google::protobuf::Descriptor*>(&_instance);
    }
    static const T& default_instance() { return _instance; }
    // Whether `message` is a T: one pointer comparison.
    static bool IsInstance(const google::protobuf::Message& message) {
        return message.GetDescriptor() == descriptor();
    }

    std::string GetTypeName() const override { return std::string(); }
    T* New() const { return new T; }
    // Message* rather than T*: T is not complete where this is declared.
    google::protobuf::Message* New(google::protobuf::Arena* arena) const override {
        T* message = new T;
        if (arena != nullptr) {
            arena->Own(message);
        }
        return message;
    }
    void Clear() override = 0;
    bool IsInitialized() const override { return true; }
    std::string InitializationErrorString() const override { return "unknown error"; }
    size_t ByteSizeLong() const override { return 0; }
    int GetCachedSize() const override { return 0; }
    const char* _InternalParse(const char* ptr, google::protobuf::internal::ParseContext*) override {
        return ptr;
    }
    uint8_t* _InternalSerialize(uint8_t* target,
                                google::protobuf::io::EpsCopyOutputStream*) const override {
        return target;
    }
    size_t SpaceUsedLong() const override { return 0; }
    // Hide Message's reflection-based forms.
    void DiscardUnknownFields() {}
    void CopyFrom(const google::protobuf::Message& from) {
        if (&from == this) {
            return;
        }
        Clear();
        MergeFrom(from);
    }
    // Another T goes to MergeFrom(const T&) through its virtual slot, so a class derived from T
    // merges its own way. A message of any other class cannot be merged: logged, nothing changes.
    // Kept out of line: inlined where the compiler sees another class passed in, the cast on the
    // path that the type check rules out draws false out-of-bounds warnings.
    __attribute__((noinline)) void MergeFrom(const google::protobuf::Message& from) override {
        if (&from == this) {
            return;
        }
        if (IsInstance(from)) {
            MergeFrom(static_cast<const T&>(from));
            return;
        }
        LOG(ERROR) << "Fail to merge a message of another class into an unreflectable message";
    }
    virtual void MergeFrom(const T& from) = 0;

protected:
    google::protobuf::Metadata GetMetadata() const override {
        google::protobuf::Metadata metadata;
        metadata.descriptor = descriptor();
        metadata.reflection = reinterpret_cast<const google::protobuf::Reflection*>(&_instance);
        return metadata;
    }
    // Message::CopyFrom(const Message&), reached through a pointer to the base, copies through
    // these when both sides are T instead of through reflection, which T does not have.
    const ClassData* GetClassData() const override {
        static const ClassData class_data = {&CopyToFrom, &MergeToFrom};
        return &class_data;
    }

private:
    void SetCachedSize(int) const override {}

    static void CopyToFrom(google::protobuf::Message& to, const google::protobuf::Message& from) {
        static_cast<T&>(to).CopyFrom(from);
    }
    static void MergeToFrom(google::protobuf::Message& to, const google::protobuf::Message& from) {
        static_cast<T&>(to).MergeFrom(from);
    }

    static T _instance;
};

template <typename T>
T UnreflectableMessage<T>::_instance;

}  // namespace rpc
}  // namespace zelno
