#include "proto/test/schema_check/cross_language.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "proto/test/wire_test_util.h"

namespace proto_test {
namespace {

// The tools get at most this long; a hung protoc or python3 fails the test instead of the suite.
constexpr const char* kToolTimeout = "timeout 120 ";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Runs `command` through the shell; returns its exit status (-1 when it could not be run) and its
// standard output in `output`. Standard error goes to the test's log.
int Run(const std::string& command, std::string* output) {
    output->clear();
    FILE* pipe = popen((kToolTimeout + command).c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output->append(buffer, got);
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh folder of the build tree, removed with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = std::string(TOVRA_PROTO_BINARY_DIR) + "/schema_check.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Record {
    std::string type_name;
    std::string label;
    std::string text;
};

std::vector<Record> ReadRecords(const std::string& relative_path) {
    std::vector<Record> records;
    std::ifstream file(std::string(TOVRA_PROTO_SOURCE_DIR) + "/" + relative_path);
    EXPECT_TRUE(file.is_open()) << relative_path;
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("#", 0) == 0) {
            continue;
        }
        if (line.rfind("= ", 0) == 0) {
            std::istringstream header(line.substr(2));
            Record record;
            header >> record.type_name >> record.label;
            EXPECT_FALSE(record.label.empty()) << "record without a label: " << line;
            records.push_back(record);
            continue;
        }
        if (records.empty()) {
            EXPECT_TRUE(line.empty()) << "text before the first record: " << line;
            continue;
        }
        records.back().text += line + "\n";
    }
    return records;
}

std::string BuildWithGeneratedClasses(const Record& record) {
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(record.type_name);
    if (descriptor == nullptr) {
        ADD_FAILURE() << "no generated type " << record.type_name;
        return "";
    }
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    if (!parser.ParseFromString(record.text, message.get())) {
        ADD_FAILURE() << "record " << record.label << " does not parse:\n" << record.text;
        return "";
    }
    std::string bytes;
    EXPECT_TRUE(message->SerializePartialToString(&bytes));
    return bytes;
}

// The bytes python3-protobuf builds for each record, by label.
std::map<std::string, std::string> BuildWithPython(const std::vector<std::string>& folders,
                                                   const std::string& records_path) {
    std::map<std::string, std::string> built;
    ScratchFolder folder;
    if (folder.path().empty()) {
        ADD_FAILURE() << "cannot make a folder below " << TOVRA_PROTO_BINARY_DIR;
        return built;
    }
    std::string compile = std::string(TOVRA_PROTOC) + " -I" + Quoted(TOVRA_PROTO_SOURCE_DIR) +
                          " --python_out=" + Quoted(folder.path());
    for (const std::string& schema_folder : folders) {
        const std::string root = std::string(TOVRA_PROTO_SOURCE_DIR) + "/" + schema_folder;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.path().extension() == ".proto") {
                compile += " " + Quoted(entry.path().string());
            }
        }
    }
    // The velpack options that convertible schemas below those folders import from the top.
    compile += " " + Quoted(std::string(TOVRA_PROTO_SOURCE_DIR) + "/idl_options.proto");
    std::string output;
    if (Run(compile, &output) != 0) {
        ADD_FAILURE() << "protoc --python_out failed: " << compile;
        return built;
    }
    // The pure-python runtime shares no code with the C++ library.
    const std::string script =
        std::string(TOVRA_PROTO_SOURCE_DIR) + "/test/schema_check/python_records.py";
    const std::string command = "env PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python " +
                                Quoted(TOVRA_PYTHON3) + " " + Quoted(script) + " " +
                                Quoted(folder.path()) + " " +
                                Quoted(std::string(TOVRA_PROTO_SOURCE_DIR) + "/" + records_path);
    if (Run(command, &output) != 0) {
        ADD_FAILURE() << "python3-protobuf failed (is python3-protobuf installed?): " << command;
        return built;
    }
    std::istringstream lines(output);
    std::string label;
    std::string hex;
    while (lines >> label >> hex) {
        built[label] = hex == "-" ? "" : Hex(hex);
    }
    return built;
}

}  // namespace

void ExpectPythonBuildsTheSameBytes(const std::vector<std::string>& folders,
                                    const std::string& records_path) {
    const std::vector<Record> records = ReadRecords(records_path);
    ASSERT_FALSE(records.empty()) << records_path;
    const std::map<std::string, std::string> python = BuildWithPython(folders, records_path);
    ASSERT_EQ(records.size(), python.size());
    for (const Record& record : records) {
        SCOPED_TRACE(record.label);
        const std::string ours = BuildWithGeneratedClasses(record);
        EXPECT_FALSE(ours.empty());
        ASSERT_EQ(1u, python.count(record.label));
        EXPECT_EQ(ToHex(python.at(record.label)), ToHex(ours));
    }
}

std::string DecodeRaw(const std::string& bytes, bool* ok) {
    ScratchFolder folder;
    const std::string input = folder.path() + "/message.bin";
    {
        std::ofstream file(input, std::ios::binary);
        file << bytes;
    }
    std::string output;
    *ok = !folder.path().empty() &&
          Run(std::string(TOVRA_PROTOC) + " --decode_raw < " + Quoted(input), &output) == 0;
    return output;
}

}  // namespace proto_test
