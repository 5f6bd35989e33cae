#include "protobuf-json/src/detail/dynamic_proto_message.h"

#include <google/protobuf/descriptor.h>

namespace protobuf_json {

DynamicProtoMessage::DynamicProtoMessage(const std::string& type_url) : _msg(nullptr) {
    const size_t slash = type_url.rfind('/');
    const std::string type = slash == std::string::npos ? type_url : type_url.substr(slash + 1);
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (descriptor == nullptr) {
        return;
    }
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (prototype != nullptr) {
        _msg = prototype->New();
    }
}

DynamicProtoMessage::~DynamicProtoMessage() { delete _msg; }

}  // namespace protobuf_json
