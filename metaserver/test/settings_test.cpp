// The settings of the metadata server: validators refuse what cannot run, defaults are as given.

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "metaserver/monitor_conf.h"
#include "metaserver/raft_replica.h"
#include "metaserver/settings.h"

namespace tovrafs {
namespace {

TEST(SettingsTest, NamespaceGroupIntervalsMustBePositive) {
    struct Case {
        const char* flag;
        const char* value;
        bool is_accepted;
    };
    const Case cases[] = {
        {"tovrafs_namespace_group_schedule_interval_s", "0", false},
        {"tovrafs_namespace_group_schedule_interval_s", "3", true},
        {"tovrafs_namespace_group_retry_ms", "-1", false},
        {"tovrafs_namespace_group_retry_ms", "20", true},
        {"tovrafs_namespace_group_gc_interval_s", "0", false},
        {"tovrafs_namespace_group_gc_interval_s", "60", true},
        // The replica's settings have no validator.
        {"tovrafs_raft_apply_batch", "0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + "=" + c.value);
        std::string before;
        ASSERT_TRUE(google::GetCommandLineOption(c.flag, &before));
        const bool is_accepted = !google::SetCommandLineOption(c.flag, c.value).empty();
        EXPECT_EQ(c.is_accepted, is_accepted);
        std::string after;
        google::GetCommandLineOption(c.flag, &after);
        EXPECT_EQ(c.is_accepted ? c.value : before, after);
        google::SetCommandLineOption(c.flag, before.c_str());
    }
}

TEST(SettingsTest, DefaultsAndTables) {
    EXPECT_EQ(1, FLAGS_tovrafs_namespace_group_schedule_interval_s);
    EXPECT_EQ(500, FLAGS_tovrafs_namespace_group_retry_ms);
    EXPECT_EQ(7200, FLAGS_tovrafs_namespace_group_gc_interval_s);
    EXPECT_EQ(256, FLAGS_tovrafs_raft_apply_batch);
    EXPECT_EQ(5000, FLAGS_tovrafs_raft_election_timeout_ms);
    EXPECT_EQ(30, FLAGS_tovrafs_raft_snapshot_interval_s);
    EXPECT_EQ((std::vector<std::string>{"ns_meta", "ns_job", "trash_entry_table",
                                        "directory_entry", "file_entry", "file_lease",
                                        "client_lease"}),
              metaserver_tables());
}


// Each request kind's window family is its latency recorder's prefix plus "_minute", and both
// carry the request labels.
TEST(SettingsTest, RequestFamiliesPairTheirWindowWithTheirLatency) {
    const std::pair<const std::string*, const std::string*> pairs[] = {
        {&tovrafs_namespace_service_create_path_minute,
         &tovrafs_namespace_service_create_path_latency},
        {&tovrafs_namespace_service_delete_path_minute,
         &tovrafs_namespace_service_delete_path_latency},
        {&tovrafs_namespace_service_getattr_minute, &tovrafs_namespace_service_getattr_latency},
        {&tovrafs_namespace_service_readdir_minute, &tovrafs_namespace_service_readdir_latency},
        {&tovrafs_namespace_service_rename_minute, &tovrafs_namespace_service_rename_latency},
        {&tovrafs_namespace_service_setattr_minute, &tovrafs_namespace_service_setattr_latency},
        {&tovrafs_namespace_metasync_create_path_minute,
         &tovrafs_namespace_metasync_create_path_latency},
        {&tovrafs_namespace_metasync_delete_path_minute,
         &tovrafs_namespace_metasync_delete_path_latency},
    };
    for (const auto& pair : pairs) {
        EXPECT_EQ(*pair.second + "_minute", *pair.first);
    }
    EXPECT_EQ((std::list<std::string>{"ret_code", "nsid", "is_slow"}), metaserver_request_labels);
}

}  // namespace
}  // namespace tovrafs
