// Parsing a pipelined batch of redis replies (RESP) beside hiredis's reader on the same bytes, in
// MB/s of input: the whole batch at once, and one byte at a time as from a slow connection.
//
// The batch answers 1000 commands of a mixed workload: statuses, integers, nils, errors, bulk
// strings of 8, 100 and 2000 bytes, and arrays of 10 short strings.

#include <stddef.h>

#include <string>

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
// hiredis names its reply kinds with macros that our enumeration shares; the bench needs neither.
#undef REDIS_REPLY_STRING
#undef REDIS_REPLY_ARRAY
#undef REDIS_REPLY_INTEGER
#undef REDIS_REPLY_NIL
#undef REDIS_REPLY_STATUS
#undef REDIS_REPLY_ERROR

#include "base/iobuf.h"
#include "zelno-rpc/redis.h"

namespace {

const int kReplies = 1000;

const std::string& Batch() {
    static const std::string* batch = [] {
        auto* bytes = new std::string;
        for (int i = 0; i < kReplies; ++i) {
            switch (i % 8) {
            case 0:
                *bytes += "+OK\r\n";
                break;
            case 1:
                *bytes += ":" + std::to_string(1000000 + i) + "\r\n";
                break;
            case 2:
                *bytes += "$8\r\nvalue-" + std::to_string(10 + i % 90) + "\r\n";
                break;
            case 3:
                *bytes += "$100\r\n" + std::string(100, 'v') + "\r\n";
                break;
            case 4:
                *bytes += "$2000\r\n" + std::string(2000, 'w') + "\r\n";
                break;
            case 5:
                *bytes += "*10\r\n";
                for (int j = 0; j < 10; ++j) {
                    *bytes += "$6\r\nitem-" + std::to_string(j) + "\r\n";
                }
                break;
            case 6:
                *bytes += "$-1\r\n";
                break;
            default:
                *bytes += "-ERR wrong kind of value\r\n";
                break;
            }
        }
        return bytes;
    }();
    return *batch;
}

void BM_RedisResponseWhole(benchmark::State& state) {
    base::IOBuf input;
    input.append(Batch());
    for (auto _ : state) {
        base::IOBuf buf(input);  // shares the blocks
        zelno::rpc::RedisResponse response;
        if (response.ConsumePartialIOBuf(buf, kReplies) != zelno::rpc::PARSE_OK) {
            state.SkipWithError("incomplete");
            break;
        }
        benchmark::DoNotOptimize(response.reply(kReplies - 1).type());
    }
    state.SetBytesProcessed(state.iterations() * Batch().size());
}
BENCHMARK(BM_RedisResponseWhole);

void BM_RedisResponseByteByByte(benchmark::State& state) {
    const std::string& batch = Batch();
    for (auto _ : state) {
        base::IOBuf buf;
        zelno::rpc::RedisResponse response;
        zelno::rpc::ParseError error = zelno::rpc::PARSE_ERROR_NOT_ENOUGH_DATA;
        for (size_t i = 0; i < batch.size(); ++i) {
            buf.push_back(batch[i]);
            error = response.ConsumePartialIOBuf(buf, kReplies);
        }
        if (error != zelno::rpc::PARSE_OK) {
            state.SkipWithError("incomplete");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * Batch().size());
}
BENCHMARK(BM_RedisResponseByteByByte);

// Takes every complete reply out of the reader; the number taken.
int TakeReplies(redisReader* reader) {
    int taken = 0;
    void* reply = nullptr;
    while (redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr) {
        freeReplyObject(reply);
        ++taken;
    }
    return taken;
}

void BM_HiredisWhole(benchmark::State& state) {
    const std::string& batch = Batch();
    for (auto _ : state) {
        redisReader* reader = redisReaderCreate();
        redisReaderFeed(reader, batch.data(), batch.size());
        if (TakeReplies(reader) != kReplies) {
            state.SkipWithError("incomplete");
        }
        redisReaderFree(reader);
    }
    state.SetBytesProcessed(state.iterations() * batch.size());
}
BENCHMARK(BM_HiredisWhole);

void BM_HiredisByteByByte(benchmark::State& state) {
    const std::string& batch = Batch();
    for (auto _ : state) {
        redisReader* reader = redisReaderCreate();
        int taken = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            redisReaderFeed(reader, batch.data() + i, 1);
            taken += TakeReplies(reader);
        }
        if (taken != kReplies) {
            state.SkipWithError("incomplete");
        }
        redisReaderFree(reader);
    }
    state.SetBytesProcessed(state.iterations() * batch.size());
}
BENCHMARK(BM_HiredisByteByByte);

}  // namespace

BENCHMARK_MAIN();
