// Random protobuf messages of any type, filled through reflection, for the round-trip tests and
// the cross-check with Python's protobuf.

#pragma once

#include <stdint.h>

#include <random>
#include <string>

#include <google/protobuf/message.h>

namespace protobuf_json_test {

class RandomMessage {
public:
    // With is_compact_form the zelno.protobuf well-known types get only values that their
    // compact JSON forms carry exactly: wrappers and time values with every field set and in
    // range, Struct values of exactly one kind with finite numbers, Any packing a plain message
    // or a well-known type.
    RandomMessage(uint64_t seed, bool is_compact_form);

    // Sets a random selection of the fields of message (every required one, at most one member
    // of a oneof, known extensions included), nesting at most max_depth messages deep. Map
    // entries always get a key and a value.
    void Fill(google::protobuf::Message* message, int max_depth);

private:
    void FillField(google::protobuf::Message* message,
                   const google::protobuf::FieldDescriptor* field, int max_depth);
    void AddValue(google::protobuf::Message* message,
                  const google::protobuf::FieldDescriptor* field, int max_depth);
    bool FillWellKnown(google::protobuf::Message* message, int max_depth);
    void FillJsonValue(google::protobuf::Message* value, int max_depth);
    void FillStruct(google::protobuf::Message* fields, int max_depth);

    int32_t Int32();
    int64_t Int64();
    uint32_t UInt32();
    uint64_t UInt64();
    double Double();
    float Float();
    std::string String();
    std::string Bytes();
    bool OneIn(int n);
    int Below(int n);

    std::mt19937_64 _random;
    bool _is_compact_form;
};

}  // namespace protobuf_json_test
