#include "common/objectstore/zobs_request.h"

#include <ctype.h>

#include <sstream>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/objectstore/zobs_man.h"

namespace tovrafs {
namespace {

typedef ZOBSController C;

TEST(ZOBSRequestRecordTest, NewRecordsStartAsDocumented) {
    C::GetOptions get;
    EXPECT_EQ(ZOBS_OP_TYPE_GET_OBJECT, get.op_type);
    ASSERT_EQ(36u, get.request_id.size());
    for (char c : get.request_id) {
        EXPECT_TRUE(c == '-' || (isxdigit(c) && !isupper(c))) << get.request_id;
    }
    EXPECT_EQ(0, get.retry_times);
    EXPECT_EQ(0, get.start_time_us);
    EXPECT_EQ(0, get.flow_control_time_us);
    EXPECT_EQ(0, get.offset);
    EXPECT_EQ(0u, get.size);
    EXPECT_EQ(0u, get.data.length());
    EXPECT_EQ(nullptr, get.meta);
    EXPECT_FALSE(get.try_backup_bucket);
    EXPECT_FALSE(get.check_trash_dir);
    EXPECT_NE(get.request_id, C::GetOptions().request_id);

    C::PutOptions put;
    C::AppendOptions append;
    EXPECT_EQ(-1, put.fd);
    EXPECT_EQ(-1, append.fd);
    EXPECT_EQ(0, append.offset);
    EXPECT_EQ(0u, append.size);
    EXPECT_EQ(-1, append.next_append_offset);
    EXPECT_EQ(ZOBS_OP_TYPE_APPEND_OBJECT, append.op_type);
    EXPECT_EQ(1024u, C::ListOptions().max_count);
    EXPECT_FALSE(C::ListOptions().is_truncated);
    EXPECT_EQ(1024, C::ListPartsOptions().max_parts);
    EXPECT_FALSE(C::ListPartsOptions().is_truncated);
}

TEST(ZOBSRequestRecordTest, EveryRecordNamesItsOperation) {
    EXPECT_EQ(ZOBS_OP_TYPE_PUT_OBJECT, C::PutOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_LIST_OBJECTS, C::ListOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_HEAD_OBJECT, C::HeadOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_HEAD_OBJECTS, C::HeadObjectsOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_DELETE_OBJECT, C::DeleteOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_DELETE_OBJECTS, C::DeleteObjectsOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_COPY_OBJECT, C::CopyOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_COPY_OBJECTS, C::CopyObjectsOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_RENAME_OBJECT, C::RenameOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_RENAME_OBJECTS, C::RenameObjectsOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_INIT_MULTIPART, C::InitMultipartOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_UPLOAD_PART, C::UploadPartOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_COPY_PART, C::CopyPartOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_LIST_PARTS, C::ListPartsOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_COMPLETE_MULTIPART, C::CompleteMultipartOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_ABORT_MULTIPART, C::AbortMultipartOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_GET_SYMLINK, C::GetSymlinkOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_PUT_SYMLINK, C::PutSymlinkOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_GET_SYMLINKS, C::GetSymlinksOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_PUT_SYMLINKS, C::PutSymlinksOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_HEAD_BUCKET, C::HeadBucketOptions().op_type);
    EXPECT_EQ(ZOBS_OP_TYPE_GET_BUCKET_STATS, C::GetBucketStatsOptions().op_type);
}

TEST(ZOBSRequestRecordTest, OperationNames) {
    EXPECT_STREQ("GetObject", zobs_op_type_name(ZOBS_OP_TYPE_GET_OBJECT));
    EXPECT_STREQ("GetBucketStats", zobs_op_type_name(ZOBS_OP_TYPE_GET_BUCKET_STATS));
    EXPECT_STREQ("AppendObject", zobs_op_type_name(ZOBS_OP_TYPE_APPEND_OBJECT));
    std::ostringstream out;
    out << ZOBS_OP_TYPE_PUT_SYMLINKS;
    EXPECT_EQ("PutSymlinks", out.str());
    EXPECT_STREQ("Unknown", zobs_op_type_name(static_cast<ZOBSOpType>(24)));
}

TEST(ZOBSRequestRecordTest, ControllerStartsEmptyAndPreparesOnce) {
    ZOBSController cntl(5, TaskId{0});
    EXPECT_EQ(0u, cntl.id.value);
    EXPECT_EQ(5u, cntl.nsid);
    EXPECT_EQ(nullptr, cntl.options);
    EXPECT_EQ(ThreadPool::LOW_PRIORITY, cntl.priority);
    EXPECT_TRUE(cntl.fail_statuses.empty());
    cntl.prepare();  // the starting callable does nothing

    int runs = 0;
    cntl.prepare_func = [&runs] { ++runs; };
    cntl.prepare();
    cntl.prepare();
    EXPECT_EQ(1, runs);
}

TEST(ZOBSRequestRecordTest, TimeLimitCountsFlowControlApart) {
    gflags::FlagSaver saver;
    struct Case {
        int32_t flow_control_limit_s;
        int32_t limit_s;
        int64_t elapsed_s;
        int64_t flow_control_s;
        bool is_timeout;
    } cases[] = {
        {600, 120, 0, 601, true},     // flow control over its own limit at once
        {600, 120, 200, 100, false},  // 100 s count against the 120 s limit
        {0, 120, 200, 100, true},     // without the flow-control limit nothing is taken off
        {600, 3000, 2999, 0, false}, {600, 3000, 3000, 0, true}, {600, 120, 119, 0, false},
    };
    for (const Case& c : cases) {
        FLAGS_zobs_request_flow_control_timeout_s = c.flow_control_limit_s;
        FLAGS_zobs_request_timeout_s = c.limit_s;
        C::GetOptions options;
        options.start_time_us = base::cpuwide_time_us() - c.elapsed_s * 1000000;
        options.aggregate_flow_control_time(c.flow_control_s * 1000000);
        EXPECT_EQ(c.is_timeout, options.is_timeout())
            << "limit " << c.limit_s << " flow-control limit " << c.flow_control_limit_s
            << " elapsed " << c.elapsed_s << " flow control " << c.flow_control_s;
    }
}

TEST(ZOBSRequestRecordTest, ObjectStoreStatusToProductStatus) {
    struct Case {
        int http_status;
        int code;
        const char* message;
    } cases[] = {
        {400, 200012, "bad request"},
        {403, 200009, "zobs object is forbidden"},
        {404, 200008, "zobs object is not exist"},
        {409, 200011, "conflict"},
        {500, 200010, "request zobs failed"},
        {1001, 200010, "request zobs failed"},
    };
    for (const Case& c : cases) {
        base::Status st;
        EXPECT_FALSE(check_zobs_error(c.http_status, st));
        EXPECT_EQ(c.code, st.error_code());
        EXPECT_EQ(c.message, st.error_str());
    }
    base::Status st(5, "old");
    EXPECT_TRUE(check_zobs_error(0, st));
    EXPECT_TRUE(st.ok());
}

TEST(ZOBSRequestRecordTest, SdkLogLevelValidator) {
    EXPECT_FALSE(validate_zobs_sdk_log_level("zobs_sdk_log_level", 16));
    EXPECT_FALSE(validate_zobs_sdk_log_level("zobs_sdk_log_level", -1));
    EXPECT_TRUE(validate_zobs_sdk_log_level("zobs_sdk_log_level", 7));
    EXPECT_EQ("", gflags::SetCommandLineOption("zobs_sdk_log_level", "16"));
    EXPECT_NE("", gflags::SetCommandLineOption("zobs_sdk_log_level", "3"));
}

TEST(ZOBSRequestRecordTest, NoRetryLists) {
    EXPECT_EQ((std::vector<int>{0, -1, 22, 404, 416, 403}), *get_object_no_need_retry_codes());
    EXPECT_EQ((std::vector<int>{0, -1, 22, 403}), *list_objects_no_need_retry_codes());
    EXPECT_EQ((std::vector<int>{0, -1, 22, 404, 403, 409, 400}),
              *append_object_no_need_retry_codes());
    EXPECT_EQ(get_object_no_need_retry_codes(), get_object_no_need_retry_codes());
}

}  // namespace
}  // namespace tovrafs
