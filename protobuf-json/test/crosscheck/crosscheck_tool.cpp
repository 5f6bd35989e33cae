// The C++ half of the cross-check with Python's protobuf (crosscheck.py drives it).
//
//   crosscheck_tool write <dir> <count> <seed> <schema names...>
//     Makes <count> random messages of every message type the schemas declare and writes, per
//     message <n>: <n>.bin (wire form), <n>.json and <n>.pretty.json (this library's compact and
//     pretty JSON with bytes as base64), and one line "<n> <full type name>" in <dir>/cases.
//   crosscheck_tool read <dir>
//     Reads every <n>.py.json (Python's JSON of <n>.bin) with 64-bit strings and base64 bytes
//     taken, and checks that it gives <n>.bin again. Exits 1 on any difference.
//
// Every schema compiled into the proto library is linked in whole, so that the types can be
// found by name.

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"
#include "protobuf-json/test/random_message.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
    return static_cast<bool>(file);
}

bool ReadFile(const std::string& path, std::string* content) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::ostringstream buffer;
    buffer << file.rdbuf();
    *content = buffer.str();
    return true;
}

std::unique_ptr<Message> NewMessage(const Descriptor* type) {
    const Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    return std::unique_ptr<Message>(prototype != nullptr ? prototype->New() : nullptr);
}

void CollectTypes(const Descriptor* type, std::vector<const Descriptor*>* types) {
    if (type->options().map_entry()) {
        return;
    }
    types->push_back(type);
    for (int i = 0; i < type->nested_type_count(); ++i) {
        CollectTypes(type->nested_type(i), types);
    }
}

int Write(const std::string& dir, int count, uint64_t seed, const std::vector<std::string>& files) {
    std::vector<const Descriptor*> types;
    for (const std::string& name : files) {
        const google::protobuf::FileDescriptor* file =
            google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
        if (file == nullptr) {
            std::cerr << "schema not linked in: " << name << "\n";
            return 1;
        }
        for (int i = 0; i < file->message_type_count(); ++i) {
            CollectTypes(file->message_type(i), &types);
        }
    }
    protobuf_json_test::RandomMessage random(seed, false);
    Pb2JsonOptions options;
    options.bytes_to_base64 = true;
    Pb2JsonOptions pretty = options;
    pretty.pretty_json = true;
    std::string cases;
    int index = 0;
    for (const Descriptor* type : types) {
        for (int i = 0; i < count; ++i, ++index) {
            std::unique_ptr<Message> message = NewMessage(type);
            random.Fill(message.get(), 4);
            std::string json;
            std::string pretty_json;
            std::string error;
            if (!ProtoMessageToJson(*message, &json, options, &error) ||
                !ProtoMessageToJson(*message, &pretty_json, pretty, &error)) {
                std::cerr << type->full_name() << ": " << error << "\n";
                return 1;
            }
            const std::string base = dir + "/" + std::to_string(index);
            if (!WriteFile(base + ".bin", message->SerializeAsString()) ||
                !WriteFile(base + ".json", json) ||
                !WriteFile(base + ".pretty.json", pretty_json)) {
                std::cerr << "cannot write " << base << "\n";
                return 1;
            }
            cases += std::to_string(index) + " " + type->full_name() + "\n";
        }
    }
    return WriteFile(dir + "/cases", cases) ? 0 : 1;
}

int Read(const std::string& dir) {
    std::ifstream cases(dir + "/cases");
    Json2PbOptions options;
    options.convert_string_to_int64 = true;
    options.base64_to_bytes = true;
    int index = 0;
    std::string type_name;
    int checked = 0;
    int failed = 0;
    while (cases >> index >> type_name) {
        const std::string base = dir + "/" + std::to_string(index);
        std::string json;
        std::string wire;
        if (!ReadFile(base + ".py.json", &json) || !ReadFile(base + ".bin", &wire)) {
            std::cerr << "missing files of case " << index << "\n";
            return 1;
        }
        const Descriptor* type =
            google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
        std::unique_ptr<Message> message = NewMessage(type);
        std::string error;
        if (!JsonToProtoMessage(json, message.get(), options, &error) || !error.empty()) {
            std::cerr << "case " << index << " " << type_name << ": " << error << "\n";
            ++failed;
        } else if (message->SerializeAsString() != wire) {
            std::cerr << "case " << index << " " << type_name << ": other bytes\n";
            ++failed;
        }
        ++checked;
    }
    std::cout << "read " << checked << " Python texts, " << failed << " differ\n";
    return failed == 0 && checked > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "write") {
        return Write(args[1], atoi(args[2].c_str()), strtoull(args[3].c_str(), nullptr, 10),
                     std::vector<std::string>(args.begin() + 4, args.end()));
    }
    if (args.size() == 2 && args[0] == "read") {
        return Read(args[1]);
    }
    std::cerr << "usage: crosscheck_tool write <dir> <count> <seed> <schemas...> | read <dir>\n";
    return 2;
}
