// Labelled families: one metric per combination, bounded, dumped as name{label="value"} lines;
// and windows that own their adder.

#include "zvar/multi_dimension.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zvar/reducer.h"
#include "zvar/status.h"
#include "zvar/window_ex.h"

namespace zvar {
namespace {

class RecordingDumper : public Dumper {
public:
    bool dump(const std::string& name, const base::StringPiece& description) override {
        lines[name] = description.as_string();
        order.push_back(name);
        return true;
    }
    bool dump_comment(const std::string& name, const std::string& type) override {
        types[name] = type;
        return true;
    }
    std::map<std::string, std::string> lines;
    std::map<std::string, std::string> types;
    std::vector<std::string> order;
};

TEST(MultiDimensionTest, OneMetricPerCombinationAndBoundedCombinations) {
    gflags::FlagSaver saver;
    MultiDimension<Adder<long>> family({"ret_code", "source"});
    Adder<long>* first = family.get_stats({"0", "cache"});
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, family.get_stats({"0", "cache"}));
    EXPECT_NE(first, family.get_stats({"cache", "0"}));  // order matters
    EXPECT_EQ(nullptr, family.get_stats({"0"}));
    EXPECT_EQ(2u, family.count_stats());

    // Racing threads for one new combination get the same metric.
    std::vector<Adder<long>*> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] { got[i] = family.get_stats({"5", "race"}); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (Adder<long>* metric : got) {
        EXPECT_EQ(got[0], metric);
    }

    FLAGS_mzvar_max_dimension_count = 3;
    EXPECT_EQ(nullptr, family.get_stats({"1", "new"}));
    EXPECT_EQ(first, family.get_stats({"0", "cache"}));  // existing ones are still handed out

    MultiDimension<Status<long>> empty({});
    EXPECT_NE(nullptr, empty.get_stats({}));
    EXPECT_EQ(nullptr, empty.get_stats({"x"}));
}

TEST(MultiDimensionTest, DumpsLabelledLinesAndDescribesItself) {
    MultiDimension<Adder<long>> reads({"ret_code", "source"});
    ASSERT_EQ(0, reads.expose("md_test_reads"));
    *reads.get_stats({"0", "cache"}) << 3;
    RecordingDumper dumper;
    DumpOptions options;
    EXPECT_EQ(1u, reads.dump(&dumper, &options));
    EXPECT_EQ("3", dumper.lines["md_test_reads{ret_code=\"0\",source=\"cache\"}"]);
    EXPECT_EQ("gauge", dumper.types["md_test_reads"]);
    EXPECT_EQ("{\"name\" : \"md_test_reads\", \"labels\" : [\"ret_code\", \"source\"], "
              "\"stats_count\" : 1}",
              reads.get_description());

    MultiDimension<LatencyRecorder> latency({"ret_code"});
    ASSERT_EQ(0, latency.expose("md_test_write"));
    *latency.get_stats({"0"}) << 100;
    RecordingDumper all;
    latency.dump(&all, &options);
    for (const char* name :
         {"md_test_write_latency{ret_code=\"0\"}",
          "md_test_write_latency{ret_code=\"0\",quantile=\"999\"}",
          "md_test_write_latency{ret_code=\"0\",quantile=\"9999\"}",
          "md_test_write_max_latency{ret_code=\"0\"}", "md_test_write_qps{ret_code=\"0\"}",
          "md_test_write_count{ret_code=\"0\"}"}) {
        EXPECT_EQ(1u, all.lines.count(name)) << name;
    }
    EXPECT_EQ("1", all.lines["md_test_write_count{ret_code=\"0\"}"]);
    EXPECT_EQ("counter", all.types["md_test_write_count"]);

    // The mask leaves parts out; a quantile list replaces the average and fixed percentiles.
    options.latency_recorder_mask = 0x300 | 0x10;
    options.latency_recorder_quantile_list = {50, 99.5};
    RecordingDumper masked;
    latency.dump(&masked, &options);
    EXPECT_EQ(1u, masked.lines.count("md_test_write_latency{ret_code=\"0\",quantile=\"50\"}"));
    EXPECT_EQ(1u, masked.lines.count("md_test_write_latency{ret_code=\"0\",quantile=\"995\"}"));
    EXPECT_EQ(0u, masked.lines.count("md_test_write_latency{ret_code=\"0\"}"));
    EXPECT_EQ(0u, masked.lines.count("md_test_write_qps{ret_code=\"0\"}"));
    EXPECT_EQ(4u, masked.lines.size());

    // dump_exposed names the combinations too.
    RecordingDumper exposed;
    DumpOptions only_reads;
    only_reads.white_wildcards = "md_test_reads";
    EXPECT_EQ(1u, MVariable::dump_exposed(&exposed, &only_reads));
}

TEST(WindowExTest, OwnsItsAdderAndSumsTheWindow) {
    WindowEx<Adder<long>, 60> window("window_ex_test_minute");
    window << 2 << 5;
    EXPECT_EQ(7, window.get_reducer()->get_value());
    EXPECT_EQ(60, window.window_size());
    EXPECT_EQ("window_ex_test_minute", window.name());
}

}  // namespace
}  // namespace zvar
