// protobuf_json::WellKnownRegistry: the handlers of the zelno.protobuf well-known types of one
// direction, keyed by the generated descriptors. Filled by its owner's constructor, only read
// afterwards, so any number of threads may look up at once.

#pragma once

#include <map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace protobuf_json {

template <typename Func>
class WellKnownRegistry {
public:
    // Registers func for the generated class Generated.
    template <typename Generated>
    void Add(Func func) {
        _map[Generated::descriptor()] = Row{func, Generated::default_instance().GetReflection()};
    }

    // The handler for msg's type, or null. Only instances of the generated classes are served
    // (the handlers take them as such); a dynamic message over the same descriptor is not.
    Func Get(const google::protobuf::Message& msg) const {
        const typename MapType::const_iterator it = _map.find(msg.GetDescriptor());
        if (it == _map.end() || it->second.reflection != msg.GetReflection()) {
            return nullptr;
        }
        return it->second.func;
    }

private:
    struct Row {
        Func func;
        const google::protobuf::Reflection* reflection;  // of the generated class
    };
    typedef std::map<const google::protobuf::Descriptor*, Row> MapType;

    MapType _map;
};

}  // namespace protobuf_json
