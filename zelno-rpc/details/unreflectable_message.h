// UnreflectableMessage<T>: the protobuf Message base of a message class T that has no descriptor
// and no reflection: a container of ready-made bytes that has to travel through interfaces that
// take protobuf messages (SerializedRequest, SerializedResponse).
//
// Such a message is recognised by its type identity: GetDescriptor() of every T is the address of
// UnreflectableMessage<T>::_instance, which nothing may dereference. Anything that needs real
// reflection (text format, reflection-based merge of another type, DebugString) must not be given
// one. Protobuf's own encoding of it is empty; only the framework's serializers move its bytes.
//
// T derives from UnreflectableMessage<T> and provides Clear() and MergeFrom(const T&).

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

namespace zelno {
namespace rpc {

template <typename T>
class UnreflectableMessage : public google::protobuf::Message {
public:
    // The identity of T: the value of GetDescriptor() of every T.
    static const google::protobuf::Descriptor* descriptor() {
        return reinterpret_cast<const google::protobuf::Descriptor*>(&_instance);
    }
    // Whether `message` is a T.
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
    // Another T goes to T::MergeFrom(const T&); any other message to protobuf's reflection-based
    // merge, which a T cannot take part in.
    void MergeFrom(const google::protobuf::Message& from) override {
        if (&from == this) {
            return;
        }
        if (IsInstance(from)) {
            static_cast<T*>(this)->MergeFrom(static_cast<const T&>(from));
            return;
        }
        google::protobuf::Message::MergeFrom(from);
    }

protected:
    google::protobuf::Metadata GetMetadata() const override {
        google::protobuf::Metadata metadata;
        metadata.descriptor = descriptor();
        metadata.reflection = reinterpret_cast<const google::protobuf::Reflection*>(&_instance);
        return metadata;
    }

private:
    void SetCachedSize(int) const override {}

    static T _instance;
};

template <typename T>
T UnreflectableMessage<T>::_instance;

}  // namespace rpc
}  // namespace zelno
