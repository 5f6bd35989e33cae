#include "protobuf-json/src/detail/known_extensions.h"

#include <algorithm>

namespace protobuf_json {

void AppendKnownExtensions(const google::protobuf::Descriptor* descriptor,
                           std::vector<const google::protobuf::FieldDescriptor*>* fields) {
    using google::protobuf::FieldDescriptor;
    if (descriptor->extension_range_count() == 0) {
        return;
    }
    std::vector<const FieldDescriptor*> extensions;
    descriptor->file()->pool()->FindAllExtensions(descriptor, &extensions);
    if (extensions.empty()) {
        return;
    }
    std::sort(extensions.begin(), extensions.end(),
              [](const FieldDescriptor* a, const FieldDescriptor* b) {
                  return a->number() < b->number();
              });
    for (int i = 0; i < descriptor->extension_range_count(); ++i) {
        const google::protobuf::Descriptor::ExtensionRange* range = descriptor->extension_range(i);
        for (const FieldDescriptor* extension : extensions) {
            if (extension->number() >= range->start && extension->number() < range->end) {
                fields->push_back(extension);
            }
        }
    }
}

}  // namespace protobuf_json
