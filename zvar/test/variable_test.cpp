#include "zvar/variable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/any.hpp>
#include <gflags/gflags.h>

#include "base/test/log_capture.h"
#include "zvar/detail/wildcard_matcher.h"
#include "zvar/test/test_variables.h"

namespace zvar {
namespace {

using testing::FixedVariable;
using testing::RecordingDumper;

std::string Normalized(const std::string& output, const std::string& source) {
    std::string name = output;
    to_underscored_name(&name, source);
    return name;
}

TEST(VariableNameTest, NormalisesToLowerCaseWithUnderscores) {
    const struct {
        const char* output;
        const char* source;
        const char* expected;
    } cases[] = {
        {"", "FooBar", "foo_bar"},
        {"", "fooBAR", "foo_bar"},
        {"", "IOBuf", "iobuf"},
        {"", "rpc2Server", "rpc2_server"},
        {"", "Hello World", "hello_world"},
        {"", "a.b-c", "a_b_c"},
        {"", "__x", "_x"},
        {"", "X", "x"},
        {"", "-", "_"},
        {"", "a..--b_", "a_b_"},
        {"", "caf\xc3\xa9", "caf_"},
        {"xyz", "", "xyz"},
        {"xyz", "Def", "xyzdef"},
        {"xyz_", "_Def", "xyz_def"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, Normalized(c.output, c.source)) << c.output << "+" << c.source;
    }
}

TEST(VariableNameTest, PrefixIsJoinedWithOneUnderscore) {
    FixedVariable v("1");
    ASSERT_EQ(0, v.expose_as("MyApp", "FooBar"));
    EXPECT_EQ("my_app_foo_bar", v.name());
    ASSERT_EQ(0, v.expose_as("my_app_", "FooBar"));
    EXPECT_EQ("my_app_foo_bar", v.name());
    ASSERT_EQ(0, v.expose_as("", "FooBar"));
    EXPECT_EQ("foo_bar", v.name());
}

TEST(VariableTest, SecondExposureOfANameIsRefused) {
    FixedVariable first("foo_bar", "1");
    ASSERT_FALSE(first.is_hidden());
    const char* const same_after_normalisation[] = {"foo_bar", "FooBar", "Foo.Bar"};
    for (const char* name : same_after_normalisation) {
        base::LogCapture capture;
        FixedVariable second("2");
        EXPECT_EQ(-1, second.expose(name)) << name;
        EXPECT_TRUE(second.is_hidden());
        EXPECT_TRUE(capture.contains("Already exposed `foo_bar' whose value is `1'"))
            << capture.text();
    }
    EXPECT_EQ("1", Variable::describe_exposed("foo_bar"));
}

TEST(VariableTest, ExposeHideAndReexpose) {
    FixedVariable v("42");
    EXPECT_FALSE(v.hide());

    ASSERT_EQ(0, v.expose("old_name"));
    {
        base::LogCapture capture;
        EXPECT_EQ(-1, v.expose(""));
        EXPECT_TRUE(capture.contains("Parameter[name] is empty"));
    }
    EXPECT_EQ("old_name", v.name());  // an empty name changes nothing

    ASSERT_EQ(0, v.expose("new_name"));
    EXPECT_EQ(-1, Variable::describe_exposed("old_name", std::cout));
    EXPECT_EQ("42", Variable::describe_exposed("new_name"));

    boost::any value;
    ASSERT_EQ(0, Variable::get_exposed("new_name", &value));
    EXPECT_EQ("42", boost::any_cast<std::string>(value));

    EXPECT_TRUE(v.hide());
    EXPECT_TRUE(v.is_hidden());
    EXPECT_EQ(-1, Variable::get_exposed("new_name", &value));
}

TEST(VariableTest, DescribeQuotesOnlyWhenAsked) {
    FixedVariable v("quoted_var", "text");
    EXPECT_EQ("text", Variable::describe_exposed("quoted_var", false));
    EXPECT_EQ("\"text\"", Variable::describe_exposed("quoted_var", true));
}

TEST(VariableTest, DisplayFilterHidesFromListingAndDumpButNotFromLookups) {
    FixedVariable html("7");
    ASSERT_EQ(0, html.expose("html_only_var", DISPLAY_ON_HTML));

    std::vector<std::string> names;
    Variable::list_exposed(&names, DISPLAY_ON_PLAIN_TEXT);
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "html_only_var"));
    Variable::list_exposed(&names, DISPLAY_ON_HTML);
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "html_only_var"));

    RecordingDumper dumper;
    DumpOptions options;
    options.white_wildcards = "html_only_*";
    EXPECT_EQ(0, Variable::dump_exposed(&dumper, &options));

    std::ostringstream os;
    EXPECT_EQ(-1, Variable::describe_exposed("html_only_var", os, false, DISPLAY_ON_PLAIN_TEXT));
    boost::any value;
    EXPECT_EQ(0, Variable::get_exposed("html_only_var", &value));
    EXPECT_EQ(1, Variable::describe_series_exposed("html_only_var", os, SeriesOptions()));
    EXPECT_EQ(-1, Variable::describe_series_exposed("never_exposed_var", os, SeriesOptions()));
}

TEST(VariableTest, ListingReturnsEveryNameOnce) {
    std::vector<std::unique_ptr<FixedVariable>> vars;
    for (int i = 0; i < 600; ++i) {
        vars.emplace_back(new FixedVariable("listing_var_" + std::to_string(i), "0"));
    }
    std::vector<std::string> names;
    Variable::list_exposed(&names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.end(), std::adjacent_find(names.begin(), names.end()));
    for (int i = 0; i < 600; ++i) {
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(),
                                       "listing_var_" + std::to_string(i)));
    }
    EXPECT_GE(Variable::count_exposed(), 600u);
}

// The registry map that holds a name: h = h * 5 + byte over the name, low five bits.
size_t RegistryMapOf(const std::string& name) {
    uint64_t h = 0;
    for (char c : name) {
        h = h * 5 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    }
    return h & 31;
}

// Variables exposed under count fresh names (already normalised) that land in registry map map.
std::vector<std::unique_ptr<FixedVariable>> ExposeInMap(size_t map, size_t count,
                                                        const std::string& prefix) {
    std::vector<std::unique_ptr<FixedVariable>> vars;
    for (size_t i = 0; vars.size() < count; ++i) {
        const std::string name = prefix + std::to_string(i);
        if (RegistryMapOf(name) == map) {
            vars.emplace_back(new FixedVariable(name, "0"));
        }
    }
    return vars;
}

// How often each name occurs in one listing.
std::map<std::string, int> ListedCounts() {
    std::vector<std::string> names;
    Variable::list_exposed(&names);
    std::map<std::string, int> counts;
    for (const std::string& name : names) {
        ++counts[name];
    }
    return counts;
}

// Runs listings until work() returns, checking each with check(counts); at least three listings.
template <typename Work, typename Check>
void ListWhile(const Work& work, const Check& check) {
    std::atomic<bool> is_done(false);
    std::thread worker([&] {
        work();
        is_done.store(true);
    });
    int listings = 0;
    while (!is_done.load() || listings < 3) {
        check(ListedCounts());
        ++listings;
    }
    worker.join();
}

const bool kStress = getenv("TOVRA_STRESS") != nullptr;

TEST(VariableListingTest, GrowingMapIsListedWholeAndOnce) {
    // More than 256 names in one map, so every listing lets go of its mutex in mid-walk, while
    // another thread keeps adding to that map (which then grows) and a third exposes and hides in
    // other maps. Names already listed from the maps before it must stay.
    const auto crowded = ExposeInMap(7, 600, "listing_growth_stable_");
    const auto earlier = ExposeInMap(2, 300, "listing_growth_earlier_");
    std::atomic<bool> is_growing(true);
    std::thread churn([&] {
        while (is_growing.load()) {
            auto elsewhere = ExposeInMap(12, 40, "listing_growth_churn_");
            auto map0 = ExposeInMap(0, 40, "listing_growth_churn_");
        }
    });
    ListWhile(
        [&] {
            std::vector<std::unique_ptr<FixedVariable>> added;
            const size_t total = kStress ? 20000 : 4000;
            for (size_t i = 0; added.size() < total; ++i) {
                const std::string name = "listing_growth_added_" + std::to_string(i);
                if (RegistryMapOf(name) == 7) {
                    added.emplace_back(new FixedVariable(name, "0"));
                }
            }
            is_growing.store(false);
        },
        [&](const std::map<std::string, int>& counts) {
            for (const auto& name_count : counts) {
                ASSERT_EQ(1, name_count.second) << name_count.first;
            }
            for (const auto* vars : {&crowded, &earlier}) {
                for (const auto& var : *vars) {
                    ASSERT_EQ(1u, counts.count(var->name())) << var->name();
                }
            }
        });
    churn.join();
}

TEST(VariableListingTest, NamesOfAMapBeingChangedAreAllListed) {
    // Hiding in the map being walked may send the walk back to the start of a bucket (its names
    // may then come twice), never past a name that stays exposed.
    const auto stable = ExposeInMap(9, 700, "listing_churn_stable_");
    std::atomic<int> rounds(0);
    ListWhile(
        [&] {
            const int total = kStress ? 2000 : 200;
            for (; rounds.load() < total; ++rounds) {
                auto passing = ExposeInMap(9, 30, "listing_churn_passing_" +
                                                      std::to_string(rounds.load() % 7) + "_");
            }
        },
        [&](const std::map<std::string, int>& counts) {
            for (const auto& var : stable) {
                ASSERT_EQ(1u, counts.count(var->name())) << var->name();
            }
        });
    std::vector<std::string> names;
    Variable::list_exposed(&names);
    EXPECT_EQ(names.size(), Variable::count_exposed());
}

// A variable whose description waits, inside the registry's map mutex, until it is let go.
class BlockingVariable : public Variable {
public:
    explicit BlockingVariable(const std::string& name) { expose(name); }
    ~BlockingVariable() override { hide(); }

    void describe(std::ostream& os, bool) const override {
        entered.set_value();
        release.wait_for(std::chrono::seconds(30));
        os << "blocked";
    }

    mutable std::promise<void> entered;
    std::shared_future<void> release;
};

TEST(VariableListingTest, CountingTakesNoMapMutex) {
    std::promise<void> release;
    BlockingVariable blocking("counting_blocking_var");
    blocking.release = release.get_future().share();
    std::future<std::string> described = std::async(
        std::launch::async, [] { return Variable::describe_exposed("counting_blocking_var"); });
    blocking.entered.get_future().wait();
    // The description holds the map's mutex now.
    std::future<size_t> counted =
        std::async(std::launch::async, [] { return Variable::count_exposed(); });
    const bool is_counted = counted.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(is_counted) << "count_exposed waited for a map mutex";
    EXPECT_EQ("blocked", described.get());
    EXPECT_GE(counted.get(), 1u);
}

class DumpExposedTest : public ::testing::Test {
protected:
    DumpExposedTest()
        : _raft("raft_rpc_latency", "1"), _fuse("fuse_read_latency", "2"),
          _qps("fuse_read_qps", "3"), _other("other_thing", "4") {}

    std::vector<std::string> DumpedNames(const std::string& white, const std::string& black) {
        RecordingDumper dumper;
        DumpOptions options;
        options.white_wildcards = white;
        options.black_wildcards = black;
        EXPECT_GE(Variable::dump_exposed(&dumper, &options), 0);
        std::vector<std::string> names;
        for (const auto& line : dumper.lines) {
            names.push_back(line.first);
        }
        return names;
    }

    FixedVariable _raft;
    FixedVariable _fuse;
    FixedVariable _qps;
    FixedVariable _other;
};

TEST_F(DumpExposedTest, ExactWhiteNamesAreVisitedInByteOrder) {
    EXPECT_EQ((std::vector<std::string>{"fuse_read_qps", "other_thing"}),
              DumpedNames("other_thing;fuse_read_qps;not_exposed_name", ""));
}

TEST_F(DumpExposedTest, WhiteAndBlackWildcards) {
    EXPECT_EQ((std::vector<std::string>{"fuse_read_latency"}),
              DumpedNames("*_latency*", "raft_*"));
    EXPECT_EQ((std::vector<std::string>{"fuse_read_latency", "fuse_read_qps"}),
              DumpedNames("fuse_*", ""));
}

TEST_F(DumpExposedTest, QuotesValuesByDefault) {
    RecordingDumper dumper;
    DumpOptions options;
    options.white_wildcards = "other_thing";
    ASSERT_EQ(1, Variable::dump_exposed(&dumper, &options));
    EXPECT_EQ("\"4\"", dumper.lines[0].second);
}

TEST_F(DumpExposedTest, RefusingDumperStopsTheWalk) {
    RecordingDumper dumper(1);
    DumpOptions options;
    options.white_wildcards = "fuse_*;other_*";
    EXPECT_EQ(-1, Variable::dump_exposed(&dumper, &options));
    EXPECT_EQ(1u, dumper.lines.size());

    base::LogCapture capture;
    EXPECT_EQ(-1, Variable::dump_exposed(nullptr, nullptr));
    EXPECT_TRUE(capture.contains("Parameter[dumper] is NULL"));
}

TEST_F(DumpExposedTest, LogsWhatItDumpedWhenAsked) {
    GFLAGS_NAMESPACE::FlagSaver saver;
    FLAGS_zvar_log_dumpped = true;
    base::LogCapture capture;
    RecordingDumper dumper;
    DumpOptions options;
    options.white_wildcards = "other_thing";
    Variable::dump_exposed(&dumper, &options);
    EXPECT_TRUE(capture.contains("Dumpped variables:\nother_thing: \"4\"")) << capture.text();
}

TEST(WildcardMatcherTest, Patterns) {
    const struct {
        const char* pattern;
        const char* name;
        bool expected;
    } cases[] = {
        {"k?n", "kin", true},   {"k?n", "k?n", true},     {"k?n", "kn", false},
        {"*", "", true},        {"*", "anything", true},  {"**", "", true},
        {"a*", "a", true},      {"a*", "ab", true},       {"a*", "ba", false},
        {"*_latency*", "fuse_read_latency", true},        {"*_latency*", "latency", false},
        {"a*b*c", "aXbYc", true}, {"a*b*c", "abcbc", true}, {"a*b*c", "acb", false},
        {"?", "", false},       {"abc", "ABC", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, detail::wildcard_match(c.pattern, c.name, '?'))
            << c.pattern << " vs " << c.name;
    }
}

TEST(WildcardMatcherTest, SplitsExactNamesFromPatterns) {
    detail::WildcardMatcher matcher(";;a,b*;c?;;d;", '?', false);
    EXPECT_EQ((std::set<std::string>{"a", "d"}), matcher.exact_names());
    EXPECT_EQ((std::vector<std::string>{"b*", "c?"}), matcher.wildcards());
    EXPECT_TRUE(matcher.match("a"));
    EXPECT_TRUE(matcher.match("bzz"));
    EXPECT_TRUE(matcher.match("cz"));
    EXPECT_FALSE(matcher.match("e"));

    EXPECT_TRUE(detail::WildcardMatcher("", '?', true).match("x"));
    EXPECT_FALSE(detail::WildcardMatcher("", '?', false).match("x"));
    // The question mark is configurable: '$' is the single-character wildcard here.
    EXPECT_TRUE(detail::WildcardMatcher("k$n", '$', false).match("kin"));
}

TEST(VariableTest, ReadsProgramName) { EXPECT_EQ("zvar_test", read_command_name()); }

}  // namespace
}  // namespace zvar
