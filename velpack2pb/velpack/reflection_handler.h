// MessageHandlers made from a schema's descriptors instead of generated code: the four functions
// of velpack2pb.h implemented once over protobuf reflection, keeping the contract that converters
// generated per message type keep:
//
// Parsing walks the document's object and looks each name up in the message type's field table
// (names absent from the type are skipped, or fail the parse under
// velpack2pb_absent_field_is_error). Scalars take the as_* of their protobuf type, strings and
// bytes accept velpack strings and binaries, nested messages objects, repeated fields arrays (and
// isoarrays of fixed-width values), repeated messages arrays of objects or object-isoarrays whose
// columns fill the i-th element from their i-th item (nulls skipped). A parse that succeeds but
// leaves a required field unset fails. Elements are created only as their items arrive, never
// from counts a document states; nesting deeper than kMaxNesting fails.
//
// Serializing writes the set fields in field-number order, each as the velpack type its protobuf
// type implies or as its (idl_type) option says; a value that does not fit the type the option
// names fails the serialization instead of being cut. An unset required field fails it too.
// Repeated fields are arrays in FORMAT_VELPACK_V2; in FORMAT_DUNPACK fixed-width ones are
// isoarrays and repeated messages object-isoarrays.
//
// The tables are built when a file's handlers are registered, during static initialisation, and
// only read afterwards, from any thread.

#pragma once

#include <google/protobuf/descriptor.h>

namespace velpack {

// Objects nested deeper than this in one document fail to parse.
const int kMaxNesting = 100;

// Registers a handler under the full name of every message type of `file`, nested types
// included, when the file sets the option (idl_support); logs at ERROR and registers nothing
// otherwise. Message types that these reach through their fields get field tables too. A type
// registered twice ends the process (see register_message_handler_or_die).
void register_file_handlers_or_die(const google::protobuf::FileDescriptor* file);

// Registers the handlers of a file from a static initialiser:
//   static velpack::FileHandlersRegisterer s_registerer(MyMessage::descriptor()->file());
class FileHandlersRegisterer {
public:
    explicit FileHandlersRegisterer(const google::protobuf::FileDescriptor* file) {
        register_file_handlers_or_die(file);
    }
};

}  // namespace velpack
