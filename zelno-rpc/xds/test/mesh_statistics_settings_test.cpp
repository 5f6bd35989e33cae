// The labelled recorders and counters the mesh statistics use (label-map growth, listing,
// description, deletion, counter and text forms) and the address provider's settings.

#include <stdlib.h>

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/containers/flat_map.h"
#include "zelno-rpc/xds/address_provider_settings.h"
#include "zelno-rpc/xds/paas_runtime.h"
#include "zelno-rpc/xds/xds_source_istio.h"
#include "zvar/latency_recorder.h"
#include "zvar/multi_dimension.h"
#include "zvar/reducer.h"
#include "zvar/status.h"

namespace zelno {
namespace rpc {
namespace xds {
namespace {

typedef std::list<std::string> Key;
typedef base::FlatMap<Key, int*, zvar::detail::LabelsHash> LabelMap;

// Keys that each fall into a bucket no earlier key of the list took, for a map of 8192 buckets.
std::vector<Key> KeysInDistinctBuckets(size_t count, std::vector<Key>* into_taken_bucket) {
    std::vector<bool> taken(8192, false);
    std::vector<Key> keys;
    for (int i = 0; keys.size() < count; ++i) {
        Key key = {"cluster-" + std::to_string(i), "subset"};
        const size_t bucket = zvar::detail::LabelsHash()(key) & 8191;
        if (!taken[bucket]) {
            taken[bucket] = true;
            keys.push_back(key);
        } else if (into_taken_bucket->empty()) {
            into_taken_bucket->push_back(key);
        }
    }
    return keys;
}

TEST(MeshStatisticsLabelMapTest, GrowsOnlyWhenChainingIntoAFullTable) {
    std::vector<Key> chained;
    std::vector<Key> keys = KeysInDistinctBuckets(6555, &chained);
    ASSERT_FALSE(chained.empty());
    Key into_empty_bucket = keys.back();  // its bucket is free while only 6554 keys are in
    keys.pop_back();
    // The chained key must be one whose bucket the first 6553 keys already took.
    const size_t chained_bucket = zvar::detail::LabelsHash()(chained[0]) & 8191;
    size_t owner = 0;
    while ((zvar::detail::LabelsHash()(keys[owner]) & 8191) != chained_bucket) {
        ++owner;
    }
    std::swap(keys[owner], keys[0]);

    struct Case {
        size_t entries;
        bool into_occupied_bucket;
        size_t buckets_after;
    };
    for (const Case& c : std::vector<Case>{{6553, true, 8192},
                                           {6554, false, 8192},
                                           {6554, true, 16384}}) {
        LabelMap map;
        ASSERT_EQ(0, map.init(8192, 80));
        for (size_t i = 0; i < c.entries; ++i) {
            map[keys[i]] = nullptr;
        }
        ASSERT_EQ(8192u, map.bucket_count());
        map[c.into_occupied_bucket ? chained[0] : into_empty_bucket] = nullptr;
        EXPECT_EQ(c.buckets_after, map.bucket_count()) << c.entries;
        EXPECT_EQ(c.entries + 1, map.size());
    }
    LabelMap bad;
    EXPECT_EQ(-1, bad.init(8192, 9));
    EXPECT_EQ(-1, bad.init(8192, 101));
    LabelMap twice;
    ASSERT_EQ(0, twice.init(8192, 80));
    EXPECT_EQ(-1, twice.init(8192, 80));
}

TEST(MeshStatisticsLabelMapTest, ListsDescribesAndDeletesRecorders) {
    zvar::MultiDimension<zvar::LatencyRecorder> latency({"cluster", "subset"});
    std::vector<Key> listed = {{"stale", "entry"}};
    latency.list_stats(&listed);
    EXPECT_TRUE(listed.empty());
    latency.list_stats(nullptr);

    // The same values in another order are another recorder.
    zvar::LatencyRecorder* ab = latency.get_stats({"a", "b"});
    zvar::LatencyRecorder* ba = latency.get_stats({"b", "a"});
    ASSERT_NE(nullptr, ab);
    ASSERT_NE(nullptr, ba);
    EXPECT_NE(ab, ba);
    ASSERT_NE(nullptr, latency.get_stats({"c", "d"}));
    latency.list_stats(&listed);
    EXPECT_EQ(3u, listed.size());
    std::ostringstream description;
    latency.describe(description);
    EXPECT_EQ("{\"name\" : \"\", \"labels\" : [\"cluster\", \"subset\"], \"stats_count\" : 3}",
              description.str());

    latency.delete_stats();
    latency.list_stats(&listed);
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(0u, latency.count_stats());
    ASSERT_NE(nullptr, latency.get_stats({"a", "b"}));  // usable again
    EXPECT_EQ(1u, latency.count_stats());

    zvar::MultiDimension<zvar::Adder<unsigned long>> no_labels({});
    std::ostringstream empty_description;
    no_labels.describe(empty_description);
    EXPECT_NE(std::string::npos, empty_description.str().find("\"labels\" : []"));
}

TEST(MeshStatisticsLabelMapTest, CounterAndTextForms) {
    zvar::Adder<unsigned long> counter;
    counter << 2 << 3;
    std::ostringstream value;
    counter.describe(value, false);
    EXPECT_EQ("5", value.str());

    const bool saved = zvar::FLAGS_save_series;
    zvar::FLAGS_save_series = false;
    zvar::Adder<unsigned long> no_series;
    ASSERT_EQ(0, no_series.expose("mesh_statistics_test_no_series"));
    std::ostringstream series;
    EXPECT_EQ(1, no_series.describe_series(series, zvar::SeriesOptions()));
    zvar::FLAGS_save_series = saved;

    zvar::Status<std::string> text;
    text.set_value("say \"hi\"");
    std::ostringstream quoted;
    text.describe(quoted, true);
    EXPECT_EQ("\"say \"hi\"\"", quoted.str());
}

TEST(AddressProviderSettingsTest, IntervalAndDefaults) {
    struct Case {
        const char* text;
        int32_t seconds;
    };
    for (const Case& c : std::vector<Case>{{"600", 600},
                                           {"30", 30},
                                           {"45s", 45},
                                           {"  +7", 7},
                                           {"-3", -3},
                                           {"no digits", 0},
                                           {"", 0},
                                           {"4294967896", INT32_MAX},
                                           {"99999999999999999999999", INT32_MAX},
                                           {"-99999999999999999999999", INT32_MIN}}) {
        EXPECT_EQ(c.seconds, query::ParseIntervalSeconds(c.text)) << c.text;
    }
    // Read before main from an environment the test runner leaves unset.
    if (getenv("MESH_ISTIO_ADDR_QUERY_INTERVAL") == nullptr) {
        EXPECT_EQ(600, query::S_INTERVAL_S);
    }
    if (getenv("MESH_ISTIO_ADDR_PROVIDER_PATH") == nullptr) {
        EXPECT_EQ("/v1/internal/config/control-plane/address", query::S_PATH);
    }
    if (getenv("MESH_ISTIO_ADDR_PROVIDER_DOMAIN") == nullptr) {
        EXPECT_EQ(query::S_OFFICIAL_DOMAIN, query::S_DOMAIN);
    }
    setenv("MESH_TEST_EMPTY_SETTING", "", 1);
    EXPECT_EQ("", PaasRuntime::EnvOf("MESH_TEST_EMPTY_SETTING", "default"));
    unsetenv("MESH_TEST_EMPTY_SETTING");
    EXPECT_EQ("default", PaasRuntime::EnvOf("MESH_TEST_EMPTY_SETTING", "default"));
}

TEST(MeshDiscoverySettingsTest, FlagsAndTypeUrls) {
    struct Case {
        const char* name;
        const char* type;
        const char* default_value;
        const char* help;
    };
    const std::vector<Case> cases = {
        {"xds_config_source", "string", "istio",
         "xds configure sourceistio means query xds config from istiolocal means query xds "
         "config from local xds file"},
        {"wait_istio_xds_config_timeout_ms", "int32", "5000",
         "In order not to block process startwait 5000ms to get the xds configuration from "
         "istio"},
        {"force_enable_xds_manager", "bool", "false",
         "Enable xDS manager whether mesh is enabled or not"},
        {"istio_addr", "string", "", "istio zns address, eg: zns://xxx or list://yyy"},
        {"mesh_build_version", "string", "", "Build version for connecting to Istio"},
        {"xds_local_file", "string", "", "xds json config local file"},
        {"mesh_paas_runtime_paas_type", "int32", "0",
         "Current PaaS type. 1: COS_PALLIX, 2: WEB_ON_PALLIX, 3: QTV"},
        {"enable_mesh_istio_addr_discovery", "bool", "false", "Enable Istio address discovery"},
    };
    for (const Case& c : cases) {
        gflags::CommandLineFlagInfo info;
        ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info)) << c.name;
        EXPECT_EQ(c.type, info.type) << c.name;
        EXPECT_EQ(c.default_value, info.default_value) << c.name;
        EXPECT_EQ(c.help, info.description) << c.name;
    }
    EXPECT_STREQ("type.googleapis.com/envoy.api.v2.Cluster", ClusterTypeUrl);
    EXPECT_STREQ("type.googleapis.com/envoy.api.v2.Listener", ListenerTypeUrl);
    EXPECT_STREQ("type.googleapis.com/envoy.api.v2.RouteConfiguration",
                 RouteConfigurationTypeUrl);
}

}  // namespace
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
