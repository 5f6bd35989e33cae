// Arbitrary bytes as a velpack document, read in chunks of a size the input picks: the reader is
// walked over every item with a conversion for each value, and the converters of the test schema
// parse it; a document they accept is written back in both flavours and must parse again into the
// same message. Nothing may crash, hang or fail a check.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "base/logging.h"
#include "velpack2pb/velpack/fault_log.h"
#include "velpack2pb/velpack/parser.h"
#include "velpack2pb/velpack/reflection_handler.h"
#include "velpack2pb/velpack/velpack2pb.h"

namespace {

using google::protobuf::Message;

const Message* s_prototype = nullptr;

// Reads every item below `value`, converting each leaf one way or another.
void walk(const velpack::UnparsedValue& value, int depth, unsigned* choice) {
    if (depth > 64) {
        return;
    }
    switch (value.type()) {
    case velpack::FIELD_OBJECT:
    case velpack::FIELD_OBJECTISOARRAY:
        for (velpack::ObjectIterator it(value); it; ++it) {
            walk(it->value, depth + 1, choice);
        }
        return;
    case velpack::FIELD_ARRAY:
        for (velpack::ArrayIterator it(value); it; ++it) {
            walk(*it, depth + 1, choice);
        }
        return;
    case velpack::FIELD_ISOARRAY:
        for (velpack::ISOArrayIterator it(value); it; ++it) {
            walk(*it, depth + 1, choice);
        }
        return;
    case velpack::FIELD_STRING:
        value.as_string("s");
        return;
    case velpack::FIELD_BINARY:
        value.as_binary("b");
        return;
    default:
        break;
    }
    switch ((*choice)++ % 7) {
    case 0:
        value.as_int64("v");
        break;
    case 1:
        value.as_uint64("v");
        break;
    case 2:
        value.as_int32("v");
        break;
    case 3:
        value.as_uint32("v");
        break;
    case 4:
        value.as_bool("v");
        break;
    case 5:
        value.as_float("v");
        break;
    default:
        value.as_double("v");
        break;
    }
}

void round_trip(const std::string& document) {
    const velpack::MessageHandler handler =
        velpack::find_message_handler(s_prototype->GetDescriptor()->full_name());
    std::unique_ptr<Message> parsed(s_prototype->New());
    if (!handler.parse_from_array(parsed.get(), document.data(),
                                  static_cast<int>(document.size()))) {
        return;
    }
    parsed->DiscardUnknownFields();
    for (velpack::SerializationFormat format : {velpack::FORMAT_DUNPACK, velpack::FORMAT_VELPACK_V2}) {
        base::IOBuf written;
        // Values parsed into wider fields may not fit the narrower types the schema writes.
        if (!handler.serialize_to_iobuf(*parsed, &written, format)) {
            continue;
        }
        std::unique_ptr<Message> again(s_prototype->New());
        if (!handler.parse_from_iobuf(again.get(), written)) {
            abort();
        }
        again->DiscardUnknownFields();
        if (again->SerializeAsString() != parsed->SerializeAsString()) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Faults are the normal case here: log the first only.
    velpack::internal::set_fault_log_interval_us(INT64_MAX / 2);
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
            "velpack_test.AllTypes");
    if (descriptor == nullptr) {
        LOG(FATAL) << "the test schema is not linked in";
        abort();
    }
    velpack::register_file_handlers_or_die(descriptor->file());
    s_prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int chunk_size = 1 + data[0] % 16;
    const std::string document(reinterpret_cast<const char*>(data + 1), size - 1);

    google::protobuf::io::ArrayInputStream source(document.data(),
                                                  static_cast<int>(document.size()), chunk_size);
    velpack::InputStream stream(&source);
    const size_t value_size = velpack::unbox(&stream);
    if (value_size != 0) {
        unsigned choice = data[0];
        walk(velpack::UnparsedValue(velpack::FIELD_OBJECT, &stream, value_size), 0, &choice);
    }
    round_trip(document);
    return 0;
}
