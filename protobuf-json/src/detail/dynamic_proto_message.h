// protobuf_json::DynamicProtoMessage: an empty message of the type that a type URL names, owned
// for the length of one conversion of a zelno.protobuf.Any.
//
// Made on the stack by the Any writer and reader; used by one thread; not copyable.

#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace protobuf_json {

class DynamicProtoMessage {
public:
    // Takes the text after the last "/" of type_url (all of it when there is none) as a full
    // message name and makes a new, empty instance of that generated type. When no type of that
    // name is compiled into the program, message() is null. Reports nothing itself.
    explicit DynamicProtoMessage(const std::string& type_url);
    ~DynamicProtoMessage();
    DynamicProtoMessage(const DynamicProtoMessage&) = delete;
    DynamicProtoMessage& operator=(const DynamicProtoMessage&) = delete;

    // The message, owned by this object; null when the type is unknown.
    google::protobuf::Message* message() { return _msg; }

private:
    google::protobuf::Message* _msg;
};

}  // namespace protobuf_json
