#include "zelno-rpc/context.h"

#include <google/protobuf/util/json_util.h>

#include "base/logging.h"
#include "base/object_pool.h"
#include "zthread/task_group.h"

namespace zelno {
namespace rpc {

Context::Context() : _req_deadline_ms(-1) {}

Context::~Context() {}

boost::intrusive_ptr<Context> Context::CreateContext() {
    return boost::intrusive_ptr<Context>(base::get_object<Context>());
}

const Context* Context::CurrentParent() {
    return static_cast<const Context*>(zthread::tls_bls.parent_tag);
}

boost::intrusive_ptr<Context> Context::Clone() const {
    boost::intrusive_ptr<Context> copy = CreateContext();
    if (copy != nullptr) {
        copy->_propagated_tags.CopyFrom(_propagated_tags);
        copy->_req_deadline_ms = _req_deadline_ms;
    }
    return copy;
}

bool Context::FindValue(const std::string& key, std::string* value) const {
    if (key.empty()) {
        return false;
    }
    for (const PropagatedTags::Tag& tag : _propagated_tags.tags()) {
        if (tag.tag_key() == key) {
            *value = tag.tag_value();
            return true;
        }
    }
    return false;
}

void Context::AsParent() const { zthread::tls_bls.parent_tag = const_cast<Context*>(this); }

void Context::EndAsParent() const {
    if (zthread::tls_bls.parent_tag == this) {
        zthread::tls_bls.parent_tag = nullptr;
    }
}

void Context::RemoveRefManually() const {
    if (!ReleaseReference()) {
        return;
    }
    Context* self = const_cast<Context*>(this);
    self->_propagated_tags.Clear();
    self->_req_deadline_ms = -1;
    base::return_object(self);
}

void Context::Describe(std::ostream& os, const DescribeOptions&) const {
    std::string bytes;
    // Protobuf treats serializing an incomplete message as a programming error.
    if (!_propagated_tags.IsInitialized() || !_propagated_tags.SerializeToString(&bytes)) {
        os << "propagated_tags serialize fail";
        return;
    }
    os << bytes;
}

std::string Context::DescribeStr() const {
    std::string json;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    const auto status = google::protobuf::util::MessageToJsonString(_propagated_tags, &json, options);
    if (!status.ok()) {
        LOG(WARNING) << "pb to json for pro_tag fail, err=" << status.message();
    }
    return json;
}

}  // namespace rpc
}  // namespace zelno
