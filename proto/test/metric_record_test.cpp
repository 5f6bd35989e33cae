#include "proto/metric_record.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Dimensions = std::vector<std::pair<std::string, std::string>>;

struct Record {
    std::string key;
    std::string key_labels;
    std::string value;
    Dimensions dimensions;
};

Record Fill(const std::string& name, const std::string& value, uint64_t nsid) {
    tovfsprod::agent::proto::MetricRecord record;
    record.add_dimensions()->set_dkey("stale");
    tovrafs::fill_metric_record(name, value, nsid, &record);
    EXPECT_TRUE(record.IsInitialized());
    Record result{record.key(), record.key_labels(), record.value(), {}};
    for (const auto& dimension : record.dimensions()) {
        result.dimensions.emplace_back(dimension.dkey(), dimension.dvalue());
    }
    return result;
}

TEST(MetricRecordTest, SplitsTheLabelPartIntoDimensions) {
    const Record record = Fill("total{x=1, y=2}", "5", 3);
    EXPECT_EQ("total", record.key);
    EXPECT_EQ("total{x=1, y=2}", record.key_labels);
    EXPECT_EQ("5", record.value);
    EXPECT_EQ((Dimensions{{"x", "1"}, {"y", "2"}, {"nsid", "3"}}), record.dimensions);
}

TEST(MetricRecordTest, NamespaceLabelOnlyWhenMountedAndMissing) {
    EXPECT_EQ((Dimensions{{"x", "1"}}), Fill("total{x=1}", "5", 0).dimensions);
    EXPECT_EQ((Dimensions{{"nsid", "9"}, {"x", "1"}}),
              Fill("total{nsid=9,x=1}", "5", 3).dimensions);
    EXPECT_EQ((Dimensions{{"nsid", "18446744073709551516"}}),
              Fill("plain", "1", 18446744073709551516ull).dimensions);
}

TEST(MetricRecordTest, NameWithoutLabelPartIsSentWhole) {
    for (const std::string name : {"plain", "a{x=1", "{x=1}", "a}x=1{"}) {
        SCOPED_TRACE(name);
        const Record record = Fill(name, "7", 0);
        EXPECT_EQ(name, record.key);
        EXPECT_EQ(name, record.key_labels);
        EXPECT_TRUE(record.dimensions.empty());
    }
}

TEST(MetricRecordTest, ItemsWithoutUsableEqualsGiveNothing) {
    const Record record = Fill("m{,,a,=b,c=, d =e ,\t f=g=h\t,,}", "0", 0);
    EXPECT_EQ("m", record.key);
    EXPECT_EQ((Dimensions{{"d ", "e"}, {"f", "g=h"}}), record.dimensions);
    EXPECT_TRUE(Fill("m{}", "0", 0).dimensions.empty());
}

// Only a value enclosed in double quotes loses them; any other quote stays where it is.
TEST(MetricRecordTest, QuotesAreStrippedOnlyFromEnclosedValues) {
    const Record record = Fill(R"(m{a="x y",b=say"hi",c=",d="",e="q"r"})", "0", 0);
    EXPECT_EQ((Dimensions{{"a", "x y"}, {"b", "say\"hi\""}, {"c", "\""}, {"d", ""},
                          {"e", "q\"r"}}),
              record.dimensions);
}

}  // namespace
