// Checks of a schema against tools that share none of our generated code: the same .proto files
// compiled by protoc for python3-protobuf, which must build byte-identical messages from a table of
// records, and `protoc --decode_raw`, which must read our bytes.
//
// A record table is a text file of records, each led by a line "= <message full name> <label>"
// and followed by the message in protobuf text format; lines starting with "#" are comments.

#pragma once

#include <string>
#include <vector>

namespace proto_test {

// Builds every record of the table below the proto source folder ("test/mesh/records.txt") with
// our generated classes, found by name in the generated pool, and with python3-protobuf (its
// pure-python runtime) from every schema of `folders` (below the proto source folder, which must
// hold the schemas' imports too) compiled by `protoc --python_out` into a fresh folder of the build
// tree; expects the same bytes for each.
// Fails the current test when a record does not parse or protoc or python3 fails.
void ExpectPythonBuildsTheSameBytes(const std::vector<std::string>& folders,
                                    const std::string& records_path);

// The text `protoc --decode_raw` prints for `bytes`; `ok` tells whether protoc accepted them.
std::string DecodeRaw(const std::string& bytes, bool* ok);

}  // namespace proto_test
