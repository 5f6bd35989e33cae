// Random messages of every field kind, written and read back under each pair of matching options,
// come back equal; every text written is well-formed JSON.

#include <stdlib.h>

#include <string>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "protobuf-json/test/json_test.pb.h"
#include "protobuf-json/test/json_test_util.h"
#include "protobuf-json/test/random_message.h"

namespace protobuf_json_test {
namespace {

int MessageCount() {
    const char* stress = getenv("TOVRA_STRESS");
    return stress != nullptr && std::string(stress) == "1" ? 20000 : 300;
}

// Maps compared as maps, NaN equal to NaN.
bool AreEqual(const google::protobuf::Message& a, const google::protobuf::Message& b,
              std::string* report) {
    google::protobuf::util::DefaultFieldComparator comparator;
    comparator.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer differencer;
    differencer.set_field_comparator(&comparator);
    differencer.ReportDifferencesToString(report);
    return differencer.Compare(a, b);
}

struct Mode {
    const char* name;
    bool is_well_known;
    bool is_base64;
    bool is_pretty;
};

TEST(RoundTripTest, RandomMessagesReadBackEqual) {
    const Mode modes[] = {
        {"plain", false, false, false},
        {"base64 pretty", false, true, true},
        {"well-known", true, true, false},
        {"well-known raw pretty", true, false, true},
    };
    for (const Mode& mode : modes) {
        RandomMessage random(42, mode.is_well_known);
        Pb2JsonOptions write_options;
        write_options.enable_zelno_protobuf_types = mode.is_well_known;
        write_options.bytes_to_base64 = mode.is_base64;
        write_options.pretty_json = mode.is_pretty;
        Json2PbOptions read_options;
        read_options.enable_zelno_protobuf_types = mode.is_well_known;
        read_options.base64_to_bytes = mode.is_base64;
        for (int i = 0; i < MessageCount(); ++i) {
            AllKinds message;
            random.Fill(&message, 3);
            const WriteResult written = Write(message, write_options);
            ASSERT_TRUE(written.is_ok) << mode.name << ": " << written.error;
            rapidjson::Document document;
            ASSERT_FALSE(document.Parse(written.json.c_str(), written.json.size()).HasParseError())
                << mode.name << ": " << written.json;
            AllKinds back;
            const ReadResult read = Read(written.json, &back, read_options);
            ASSERT_TRUE(read.is_ok) << mode.name << ": " << read.error << "\n" << written.json;
            EXPECT_EQ("", read.error) << mode.name;
            std::string report;
            ASSERT_TRUE(AreEqual(message, back, &report)) << mode.name << ": " << report << "\n"
                                                          << written.json;
        }
    }
}

}  // namespace
}  // namespace protobuf_json_test
