#include "zvar/mvariable.h"

#include <gtest/gtest.h>

#include <gflags/gflags.h>

#include "base/test/log_capture.h"
#include "zvar/test/test_variables.h"

namespace zvar {
namespace {

// A family that dumps one line per label name.
class LabelFamily : public MVariable {
public:
    explicit LabelFamily(const key_type& labels) : MVariable(labels) {}
    ~LabelFamily() override { hide(); }

    void describe(std::ostream& os) override { os << "family of " << count_labels(); }
    size_t dump(Dumper* dumper, const DumpOptions*) override {
        size_t n = 0;
        for (const std::string& label : labels()) {
            n += dumper->dump(name() + "_" + label, "1");
        }
        return n;
    }
};

MVariable::key_type Labels(int count) {
    MVariable::key_type labels;
    for (int i = 0; i < count; ++i) {
        labels.push_back("l" + std::to_string(i));
    }
    return labels;
}

TEST(MVariableTest, KeepsAtMostTenLabels) {
    {
        base::LogCapture capture;
        LabelFamily ten(Labels(10));
        EXPECT_EQ(10u, ten.count_labels());
        EXPECT_FALSE(capture.contains("Too many labels"));
    }
    base::LogCapture capture;
    LabelFamily twelve(Labels(12));
    EXPECT_EQ(10u, twelve.count_labels());
    EXPECT_EQ("l9", twelve.labels().back());
    EXPECT_TRUE(capture.contains(
        "Too many labels: 12 seen, overflow detected, max labels count: 10"));
}

TEST(MVariableTest, ExposeHideAndDescribe) {
    LabelFamily family(Labels(2));
    EXPECT_FALSE(family.hide());
    ASSERT_EQ(0, family.expose_as("rpc", "MethodQps"));
    EXPECT_EQ("rpc_method_qps", family.name());
    ASSERT_EQ(0, family.expose_as("rpc_", "method_qps"));
    EXPECT_EQ("rpc_method_qps", family.name());
    EXPECT_EQ("family of 2", MVariable::describe_exposed("rpc_method_qps"));
    EXPECT_EQ("", MVariable::describe_exposed("not_a_family"));

    LabelFamily second(Labels(1));
    base::LogCapture capture;
    EXPECT_EQ(-1, second.expose("rpc_method_qps"));
    EXPECT_TRUE(second.name().empty());
    EXPECT_TRUE(capture.contains("Already exposed `rpc_method_qps' whose describe is`family of 1'"))
        << capture.text();
    EXPECT_EQ("family of 2", MVariable::describe_exposed("rpc_method_qps"));

    EXPECT_TRUE(family.hide());
    EXPECT_EQ(0u, MVariable::count_exposed());
}

TEST(MVariableTest, DumpsTheFamiliesTheWildcardsAccept) {
    LabelFamily a(Labels(2));
    LabelFamily b(Labels(1));
    LabelFamily c(Labels(1));
    ASSERT_EQ(0, a.expose("fam_a"));
    ASSERT_EQ(0, b.expose("fam_b"));
    ASSERT_EQ(0, c.expose("fam_c"));

    testing::RecordingDumper all;
    EXPECT_EQ(4u, MVariable::dump_exposed(&all, nullptr));

    testing::RecordingDumper exact;
    DumpOptions options;
    options.white_wildcards = "fam_c;fam_a;fam_missing";
    EXPECT_EQ(3u, MVariable::dump_exposed(&exact, &options));
    ASSERT_EQ(3u, exact.lines.size());
    EXPECT_EQ("fam_a_l0", exact.lines[0].first);
    EXPECT_EQ("fam_c_l0", exact.lines[2].first);

    testing::RecordingDumper black;
    options.white_wildcards = "";
    options.black_wildcards = "fam_?";
    EXPECT_EQ(0u, MVariable::dump_exposed(&black, &options));
    EXPECT_EQ(static_cast<size_t>(-1), MVariable::dump_exposed(nullptr, nullptr));
}

TEST(MVariableTest, NumberOfFamiliesIsBounded) {
    GFLAGS_NAMESPACE::FlagSaver saver;
    EXPECT_TRUE(GFLAGS_NAMESPACE::SetCommandLineOption(
                    "zvar_max_multi_dimension_metric_number", "0")
                    .empty());
    ASSERT_FALSE(GFLAGS_NAMESPACE::SetCommandLineOption(
                     "zvar_max_multi_dimension_metric_number", "1")
                     .empty());
    LabelFamily first(Labels(1));
    LabelFamily second(Labels(1));
    LabelFamily third(Labels(1));
    EXPECT_EQ(0, first.expose("bounded_first"));
    EXPECT_EQ(0, second.expose("bounded_second"));
    base::LogCapture capture;
    EXPECT_EQ(-1, third.expose("bounded_third"));
    EXPECT_TRUE(capture.contains("Too many metric seen, overflow detected, max metric count:1"));
}

}  // namespace
}  // namespace zvar
