// Names of the node and pool states and labels of the data source of a read.

#include <string>

#include <gtest/gtest.h>

#include "proto/data_source.h"
#include "proto/error_codes.h"
#include "proto/node_status.h"
#include "proto/pool_status.h"

namespace {

TEST(StatusNamesTest, NodeStatusNames) {
    const char* const names[] = {"none", "unstart", "normal", "disable",
                                 "dead", "cleaning", "clean", "upbound"};
    for (uint32_t value = 0; value < 8; ++value) {
        EXPECT_STREQ(names[value], tovrafs::node_status_name(value));
    }
    EXPECT_STREQ("unknown", tovrafs::node_status_name(8));
    EXPECT_STREQ("unknown", tovrafs::node_status_name(0xFFFFFFFFu));
    EXPECT_EQ(2, static_cast<int>(tovrafs::NodeStatus::NORMAL));
    EXPECT_EQ(5, static_cast<int>(tovrafs::NodeStatus::CLEANING));
    EXPECT_EQ(1u, sizeof(tovrafs::NodeStatus));
}

TEST(StatusNamesTest, PoolStatusNames) {
    const char* const names[] = {"none", "create", "rebuilding", "normal",
                                 "abnormal", "drop", "upbound"};
    for (uint32_t value = 0; value < 7; ++value) {
        EXPECT_STREQ(names[value], tovrafs::pool_status_name(value));
    }
    EXPECT_STREQ("unknown", tovrafs::pool_status_name(7));
    EXPECT_EQ(3, static_cast<int>(tovrafs::PoolStatus::NORMAL));
    EXPECT_EQ(1u, sizeof(tovrafs::PoolStatus));
}

TEST(StatusNamesTest, DataSourceLabels) {
    EXPECT_STREQ("local", tovrafs::data_source_label(tovrafs::DATA_SOURCE_LOCAL));
    EXPECT_STREQ("local_forward", tovrafs::data_source_label(tovrafs::DATA_SOURCE_FORWARD));
    EXPECT_STREQ("zobs", tovrafs::data_source_label(tovrafs::DATA_SOURCE_ZOBS));
    EXPECT_STREQ("unknown", tovrafs::data_source_label(3));
    EXPECT_STREQ("unknown", tovrafs::data_source_label(-1));
}

TEST(StatusNamesTest, ErrorCodesKeepTheirNumbers) {
    EXPECT_EQ(0, tovrafs::EOK);
    EXPECT_EQ(100001, tovrafs::ENOTLEADER);
    EXPECT_EQ(100009, tovrafs::ECANCELING);
    EXPECT_EQ(200001, tovrafs::ENOBG);
    EXPECT_EQ(200012, tovrafs::EREQZOBSBADREQ);
    EXPECT_EQ(300002, tovrafs::ELEASEEXPIRED);
    EXPECT_EQ(400004, tovrafs::ENEEDRELOCK);
}

}  // namespace
