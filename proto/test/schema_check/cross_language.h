// Checks of a schema against tools that share none of our generated code: the same .proto files
// compiled by protoc for python3-protobuf, which must build byte-identical messages from a table of
// records, and `protoc --decode_raw`, which must read our bytes.
//
// A record table is a text file of records, each led by a line "= <message full name> <label>"
// and followed by the message in protobuf text format; lines starting with "#" are comments.

#pragma once

#include <map>
#include <string>
#include <vector>

namespace proto_test {

struct Record {
    std::string type_name;
    std::string label;
    std::string text;
};

// The records of a table file below the proto source folder ("test/mesh/records.txt").
// Fails the current test when the file cannot be read or a record has no header line.
std::vector<Record> ReadRecords(const std::string& relative_path);

// The wire bytes of `record` built by our generated classes, found by name in the generated pool;
// fails the current test and returns "" when the type is unknown or the text does not parse.
std::string BuildWithGeneratedClasses(const Record& record);

// Compiles `schemas` (paths below the proto source folder) with `protoc --python_out` into a fresh
// folder of the build tree, builds every record of the table with python3-protobuf (its pure-python
// runtime) and returns the bytes by label. Fails the current test when protoc or python3 fails.
std::map<std::string, std::string> BuildWithPython(const std::vector<std::string>& schemas,
                                                   const std::string& records_path);

// The text `protoc --decode_raw` prints for `bytes`; `ok` tells whether protoc accepted them.
std::string DecodeRaw(const std::string& bytes, bool* ok);

}  // namespace proto_test
