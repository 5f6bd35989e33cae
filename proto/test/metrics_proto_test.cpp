// Wire form of metrics.proto, the report to the metrics agent.

#include <string>

#include <gtest/gtest.h>

#include "proto/metrics.pb.h"
#include "proto/test/wire_test_util.h"

namespace {

using proto_test::FillRequestId;
using proto_test::Hex;
using proto_test::Wire;
using tovfsprod::agent::proto::ReportMetricsRequest;
using tovfsprod::agent::proto::ReportMetricsResponse;

TEST(MetricsProtoTest, ReportWithOneRecord) {
    ReportMetricsRequest request;
    FillRequestId(request.mutable_req_id());
    request.set_module("client");
    request.set_report_interval(10);
    auto* record = request.add_records();
    record->set_key("total");
    record->set_value("5");
    record->set_key_labels("total{x=1}");
    auto* dimension = record->add_dimensions();
    dimension->set_dkey("x");
    dimension->set_dvalue("1");
    // Field 100 of wire type 2 has the two tag bytes A2 06, in the request and in the record.
    EXPECT_EQ(std::string(proto_test::kRequestIdField) +
                  " 12 06 63 6C 69 65 6E 74 18 0A A2 06 1F 0A 05 74 6F 74 61 6C 12 01 35 1A 0A 74 "
                  "6F 74 61 6C 7B 78 3D 31 7D A2 06 06 0A 01 78 12 01 31",
              Wire(request));
    EXPECT_EQ("tovfsprod.agent.proto.ReportMetricsRequest", request.GetTypeName());
}

TEST(MetricsProtoTest, RecordsNeedKeyAndFullDimensions) {
    ReportMetricsRequest request;
    FillRequestId(request.mutable_req_id());
    auto* record = request.add_records();
    EXPECT_FALSE(request.IsInitialized());
    record->set_key("k");
    EXPECT_TRUE(request.IsInitialized());
    record->add_dimensions()->set_dkey("a");
    EXPECT_FALSE(request.IsInitialized());
    // The mixed-case names are part of the JSON form.
    const auto* descriptor = tovfsprod::agent::proto::MetricDimension::descriptor();
    EXPECT_EQ("dKey", descriptor->field(0)->name());
    EXPECT_EQ("dValue", descriptor->field(1)->name());
}

TEST(MetricsProtoTest, ResponseWithAndWithoutBackPressure) {
    ReportMetricsResponse response;
    ASSERT_TRUE(response.ParseFromString(Hex("0A 02 08 00")));
    EXPECT_FALSE(response.has_back_pressure_delay_s());
    ASSERT_TRUE(response.ParseFromString(Hex("0A 02 08 00 10 03")));
    EXPECT_EQ(3, response.back_pressure_delay_s());
}

}  // namespace
