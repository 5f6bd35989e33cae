// Protobuf-JSON conversion both ways beside RapidJSON's bare parse and write of the same text, in
// MB/s of JSON: a 4 KiB HTTP body (a directory listing page) and an object of 10,000 members (a
// zelno.protobuf.Struct with the well-known types on).

#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "proto/namespace.pb.h"
#include "proto/zelno/protobuf/struct.pb.h"
#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"

namespace {

// A page of a directory listing, just over 4 KiB as JSON.
const tovrafs::ReaddirResponse& Body() {
    static const tovrafs::ReaddirResponse* body = [] {
        auto* response = new tovrafs::ReaddirResponse;
        response->mutable_status()->set_errcode(0);
        std::string json;
        for (int i = 0; json.size() < 4096; ++i) {
            tovrafs::Dentry* dentry = response->add_dentries();
            dentry->set_name("photo_" + std::to_string(100000 + i) + ".jpg");
            tovrafs::InodeAttr* attr = dentry->mutable_inode_attr();
            attr->set_inode(9000000000ULL + i);
            attr->set_mode(0100644);
            attr->set_uid(1000);
            attr->set_gid(1000);
            attr->set_size(1048576 + i * 17);
            attr->mutable_mtime()->set_tv_sec(1700000000 + i);
            attr->mutable_mtime()->set_tv_nsec(123456789);
            attr->set_etag("\"5d41402abc4b2a76b9719d911017c592\"");
            json.clear();
            ProtoMessageToJson(*response, &json, nullptr);
        }
        return response;
    }();
    return *body;
}

const zelno::protobuf::Struct& Object10k() {
    static const zelno::protobuf::Struct* fields = [] {
        auto* result = new zelno::protobuf::Struct;
        for (int i = 0; i < 10000; ++i) {
            zelno::protobuf::ValueWithKey* field = result->add_fields();
            field->set_key("member_" + std::to_string(i));
            if (i % 2 == 0) {
                field->mutable_value()->set_number_value(i * 1.25);
            } else {
                field->mutable_value()->set_string_value("value " + std::to_string(i));
            }
        }
        return result;
    }();
    return *fields;
}

Pb2JsonOptions WriteOptions(bool is_well_known) {
    Pb2JsonOptions options;
    options.enable_zelno_protobuf_types = is_well_known;
    return options;
}

Json2PbOptions ReadOptions(bool is_well_known) {
    Json2PbOptions options;
    options.enable_zelno_protobuf_types = is_well_known;
    return options;
}

std::string Json(const google::protobuf::Message& message, bool is_well_known) {
    std::string json;
    ProtoMessageToJson(message, &json, WriteOptions(is_well_known), nullptr);
    return json;
}

template <typename Message>
void WriteToString(benchmark::State& state, const Message& message, bool is_well_known) {
    const Pb2JsonOptions options = WriteOptions(is_well_known);
    std::string json;
    for (auto _ : state) {
        json.clear();
        if (!ProtoMessageToJson(message, &json, options, nullptr)) {
            state.SkipWithError("write failed");
        }
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

template <typename Message>
void WriteToIOBuf(benchmark::State& state, const Message& message, bool is_well_known) {
    const Pb2JsonOptions options = WriteOptions(is_well_known);
    size_t size = 0;
    for (auto _ : state) {
        base::IOBuf buffer;
        base::IOBufAsZeroCopyOutputStream stream(&buffer);
        if (!ProtoMessageToJson(message, &stream, options, nullptr)) {
            state.SkipWithError("write failed");
        }
        size = static_cast<size_t>(stream.ByteCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

template <typename Message>
void ReadFromString(benchmark::State& state, const Message& prototype, bool is_well_known) {
    const std::string json = Json(prototype, is_well_known);
    const Json2PbOptions options = ReadOptions(is_well_known);
    for (auto _ : state) {
        Message message;
        if (!JsonToProtoMessage(json, &message, options, nullptr)) {
            state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(&message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

template <typename Message>
void ReadFromIOBuf(benchmark::State& state, const Message& prototype, bool is_well_known) {
    const std::string json = Json(prototype, is_well_known);
    base::IOBuf buffer;
    buffer.append(json);
    const Json2PbOptions options = ReadOptions(is_well_known);
    for (auto _ : state) {
        base::IOBufAsZeroCopyInputStream stream(buffer);
        Message message;
        if (!JsonToProtoMessage(&stream, &message, options, nullptr)) {
            state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(&message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

// The peer: RapidJSON alone parsing the same text into its DOM, and writing that DOM back.
void RapidJsonParse(benchmark::State& state, const std::string& json) {
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(json.c_str(), json.size());
        benchmark::DoNotOptimize(&document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void RapidJsonWrite(benchmark::State& state, const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    rapidjson::StringBuffer buffer;
    for (auto _ : state) {
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.GetSize()));
}

void BM_Body_WriteToString(benchmark::State& state) { WriteToString(state, Body(), false); }
void BM_Body_WriteToIOBuf(benchmark::State& state) { WriteToIOBuf(state, Body(), false); }
void BM_Body_ReadFromString(benchmark::State& state) { ReadFromString(state, Body(), false); }
void BM_Body_ReadFromIOBuf(benchmark::State& state) { ReadFromIOBuf(state, Body(), false); }
void BM_Body_RapidJsonParse(benchmark::State& state) { RapidJsonParse(state, Json(Body(), false)); }
void BM_Body_RapidJsonWrite(benchmark::State& state) { RapidJsonWrite(state, Json(Body(), false)); }

void BM_Object10k_WriteToString(benchmark::State& state) {
    WriteToString(state, Object10k(), true);
}
void BM_Object10k_WriteToIOBuf(benchmark::State& state) { WriteToIOBuf(state, Object10k(), true); }
void BM_Object10k_ReadFromString(benchmark::State& state) {
    ReadFromString(state, Object10k(), true);
}
void BM_Object10k_ReadFromIOBuf(benchmark::State& state) {
    ReadFromIOBuf(state, Object10k(), true);
}
void BM_Object10k_RapidJsonParse(benchmark::State& state) {
    RapidJsonParse(state, Json(Object10k(), true));
}
void BM_Object10k_RapidJsonWrite(benchmark::State& state) {
    RapidJsonWrite(state, Json(Object10k(), true));
}

BENCHMARK(BM_Body_WriteToString);
BENCHMARK(BM_Body_WriteToIOBuf);
BENCHMARK(BM_Body_RapidJsonWrite);
BENCHMARK(BM_Body_ReadFromString);
BENCHMARK(BM_Body_ReadFromIOBuf);
BENCHMARK(BM_Body_RapidJsonParse);
BENCHMARK(BM_Object10k_WriteToString);
BENCHMARK(BM_Object10k_WriteToIOBuf);
BENCHMARK(BM_Object10k_RapidJsonWrite);
BENCHMARK(BM_Object10k_ReadFromString);
BENCHMARK(BM_Object10k_ReadFromIOBuf);
BENCHMARK(BM_Object10k_RapidJsonParse);

}  // namespace

BENCHMARK_MAIN();
