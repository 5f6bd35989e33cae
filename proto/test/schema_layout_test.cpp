// The layout of every schema file: package, imports, option, the order of messages, enumerations
// and services (their index in the compiled descriptor) and of every service's methods (the method
// index that dispatch and stubs use). Also the conventions that hold for all of them.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "proto/authorization.pb.h"
#include "proto/block_meta.pb.h"
#include "proto/common.pb.h"
#include "proto/dataserver.pb.h"
#include "proto/disk_meta.pb.h"
#include "proto/master.pb.h"
#include "proto/metrics.pb.h"
#include "proto/namespace.pb.h"
#include "proto/namespace_config.pb.h"
#include "proto/namespace_control_service.pb.h"
#include "proto/namespace_manager.pb.h"
#include "proto/raft.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using Names = std::vector<std::string>;

// Reached through a generated type, so that the file's code is linked in.
std::vector<const FileDescriptor*> AllFiles() {
    return {
        tovrafs::NodeId::descriptor()->file(),
        tovrafs::BlockMeta::descriptor()->file(),
        tovrafs::DiskInfo::descriptor()->file(),
        tovrafs::ReadDataRequest::descriptor()->file(),
        tovfsprod::agent::proto::MetricRecord::descriptor()->file(),
        tovrafs::RaftLogMeta::descriptor()->file(),
        tovrafs::NamespaceConfig::descriptor()->file(),
        tovrafs::Dentry::descriptor()->file(),
        tovrafs::CreateNsRequest::descriptor()->file(),
        tovrafs::AuthInfo::descriptor()->file(),
        tovrafs::QueryNamespaceWithNameRequest::descriptor()->file(),
        tovrafs::ClientReportRequest::descriptor()->file(),
    };
}

const FileDescriptor* File(const std::string& name) {
    for (const FileDescriptor* file : AllFiles()) {
        if (file->name() == name) {
            return file;
        }
    }
    ADD_FAILURE() << "no file " << name;
    return nullptr;
}

Names Messages(const FileDescriptor* file) {
    Names names;
    for (int i = 0; i < file->message_type_count(); ++i) {
        names.push_back(file->message_type(i)->name());
    }
    return names;
}

Names Enums(const FileDescriptor* file) {
    Names names;
    for (int i = 0; i < file->enum_type_count(); ++i) {
        names.push_back(file->enum_type(i)->name());
    }
    return names;
}

Names Services(const FileDescriptor* file) {
    Names names;
    for (int i = 0; i < file->service_count(); ++i) {
        names.push_back(file->service(i)->name());
    }
    return names;
}

Names Imports(const FileDescriptor* file) {
    Names names;
    for (int i = 0; i < file->dependency_count(); ++i) {
        names.push_back(file->dependency(i)->name());
    }
    return names;
}

// "method(Request) -> Response" for every method, in declaration order.
Names Methods(const ServiceDescriptor* service) {
    Names names;
    for (int i = 0; i < service->method_count(); ++i) {
        const auto* method = service->method(i);
        names.push_back(method->name() + "(" + method->input_type()->name() + ") -> " +
                        method->output_type()->name());
    }
    return names;
}

struct FileLayout {
    std::string name;
    std::string package;
    Names imports;
    Names messages;
    Names enums;
    Names services;
};

TEST(SchemaLayoutTest, FilesDeclareTheirTypesInOrder) {
    const std::vector<FileLayout> layouts = {
        {"common.proto", "tovrafs", {},
         {"MetaEntryList", "NodeId", "Status", "RequestId", "Timespec", "UserInfo", "BuildVersion",
          "EndOfSnapshot", "InodeAttr", "HttpRequest", "HttpResponse", "ExpectLocalVer"},
         {"ObjectType", "FileLeaseStatus", "AbortWaitLockType", "DataSource"},
         {}},
        {"block_meta.proto", "tovrafs", {"common.proto"},
         {"ObjectVersion", "AccessRecord", "BlockMeta"},
         {"CacheLayer", "BlockStatus"},
         {}},
        {"disk_meta.proto", "tovrafs", {"common.proto", "block_meta.proto"},
         {"DiskAddr", "DiskPath", "DiskProperty", "DiskMetric", "BgMeta", "BgReportInfo",
          "DiskInfo"},
         {},
         {}},
        {"dataserver.proto", "tovrafs", {"common.proto", "disk_meta.proto", "block_meta.proto"},
         {"ReadDataRequest", "ReadDataResponse", "WriteDataRequest", "WriteDataResponse",
          "RemoveDataRequest", "RemoveDataResponse", "FetchDataRequest", "FetchDataResponse",
          "WarmDataRequest", "WarmDataResponse", "EvictDataRequest", "EvictDataResponse",
          "StatDataRequest", "StatDataResponse", "QueryWarmStateRequest",
          "QueryWarmStateResponse", "QueryEvictStateRequest", "QueryEvictStateResponse",
          "CreateBgRequest", "CreateBgResponse", "RemoveBgRequest", "RemoveBgResponse",
          "UpdateBgRequest", "UpdateBgResponse", "CheckNodeRequest", "CheckNodeResponse",
          "BgEntry", "GetBgEntryRequest", "GetBgEntryResponse", "ListBgEntryRequest",
          "ListBgEntryResponse", "ListBlockRequest", "ListBlockResponse",
          "QueryMigrateStateRequest", "QueryMigrateStateResponse"},
         {"ReadMode"},
         {"DataService", "NodeControlService"}},
        {"metrics.proto", "tovfsprod.agent.proto", {"common.proto"},
         {"MetricDimension", "MetricRecord", "ReportMetricsRequest", "ReportMetricsResponse"},
         {},
         {"MetricsService"}},
        {"raft.proto", "tovrafs", {"common.proto"},
         {"RaftLogMeta", "CheckLeaderRequest", "CheckLeaderResponse", "AddPeerRequest",
          "AddPeerResponse", "RemovePeerRequest", "RemovePeerResponse", "BootstrapRequest",
          "BootstrapResponse"},
         {},
         {"RaftControlService"}},
        {"namespace_config.proto", "tovrafs", {"common.proto"},
         {"ZobsConfig", "ModuleConfig", "NamespaceConfig", "QueryNamespaceRequest",
          "QueryNamespaceResponse", "RevalidateNamespaceRequest", "RevalidateNamespaceResponse"},
         {"NamespaceType", "NamespaceStatus"},
         {"NamespaceConfigService"}},
        {"namespace.proto", "tovrafs", {"common.proto", "namespace_config.proto"},
         {"Dentry", "NsReplyCacheValue", "LookupRequest", "LookupResponse", "ReaddirRequest",
          "ReaddirResponse", "GetAttrRequest", "GetAttrResponse", "SetAttrRequest",
          "SetAttrResponse", "CreateRequest", "CreateResponse", "MkdirRequest", "MkdirResponse",
          "DeletePathRequest", "DeletePathResponse", "RenameRequest", "RenameResponse",
          "SymlinkRequest", "SymlinkResponse", "ReadlinkRequest", "ReadlinkResponse", "FileKey",
          "AcquireLeaseRequest", "AcquireLeaseResponse", "ReleaseLeaseRequest",
          "ReleaseLeaseResponse", "RenewLeaseRequest", "RenewLeaseResponse",
          "AllocateUniqueIdRequest", "AllocateUniqueIdResponse", "InodeAllocatorLogMeta",
          "InodeAllocatorInitLog", "InodeAllocateLog", "InodeAllocatorSnapshotMeta",
          "NsStatusMeta", "NsPrimaryConfigs", "NsChange", "NsGroupChange", "NsChangeMeta",
          "NamespaceJobMeta"},
         {"DeletePathType", "NsChangeType"},
         {"NamespaceService"}},
        {"namespace_control_service.proto", "tovrafs", {"common.proto", "namespace_config.proto"},
         {"CreateNsRequest", "CreateNsResponse", "DeleteNsRequest", "DeleteNsResponse",
          "QueryNsRequest", "NamespaceStat", "QueryNsResponse", "WarmupNsDatasetRequest",
          "WarmupNsDatasetResponse", "EvictNsDatasetRequest", "EvictNsDatasetResponse",
          "MetaSyncNsDatasetRequest", "MetaSyncNsDatasetResponse", "CancelNsDatasetJobRequest",
          "CancelNsDatasetJobResponse"},
         {},
         {"NamespaceControlService"}},
        {"authorization.proto", "tovrafs", {"common.proto"},
         {"AuthInfo", "AuthInfoList", "AuthGroupInfo", "NsAuthGroupInfo",
          "CreateAuthGroupRequest", "CreateAuthGroupResponse", "UpdateAuthGroupNs",
          "UpdateAuthGroupInfo", "UpdateAuthGroupRequest", "UpdateAuthGroupResponse",
          "QueryAuthGroupInfo", "QueryAuthGroupRequest", "QueryAuthGroupResponse",
          "DeleteAuthGroupInfo", "DeleteAuthGroupRequest", "DeleteAuthGroupResponse",
          "CreateAuthInfo", "CreateAuthRequest", "CreateAuthResponse", "UpdateAuthInfo",
          "UpdateAuthRequest", "UpdateAuthResponse", "CidrList", "QueryAuthInfo",
          "QueryAuthRequest", "QueryAuthResponse", "DeleteAuthInfo", "DeleteAuthRequest",
          "DeleteAuthResponse"},
         {"AuthMode", "AuthGroupType", "NsAuthAction"},
         {"AuthorizationService"}},
        {"namespace_manager.proto", "tovrafs",
         {"authorization.proto", "common.proto", "namespace_config.proto"},
         {"CreateNamespaceGroupRequest", "CreateNamespaceGroupResponse",
          "UpdateNamespaceGroupRequest", "UpdateNamespaceGroupResponse",
          "DeleteNamespaceGroupRequest", "DeleteNamespaceGroupResponse",
          "QueryNamespaceGroupRequest", "QueryNamespaceGroupResponse", "CreateNamespaceRequest",
          "CreateNamespaceResponse", "UpdateNamespaceRequest", "UpdateNamespaceResponse",
          "DeleteNamespaceRequest", "DeleteNamespaceResponse", "QueryNamespaceWithNameRequest",
          "QueryNamespaceWithNameResponse", "ListNamespaceWithNameRequest",
          "ListNamespaceResponse", "ListNamespaceWithNameResponse", "WarmupDatasetRequest",
          "WarmupDatasetResponse", "EvictDatasetRequest", "MetaSyncDatasetRequest",
          "EvictDatasetResponse", "MetaSyncDatasetResponse", "CreateMetaSyncPolicyRequest",
          "CreateMetaSyncPolicyResponse", "DeleteMetaSyncPolicyRequest",
          "DeleteMetaSyncPolicyResponse", "UpdateMetaSyncPolicyRequest",
          "UpdateMetaSyncPolicyResponse", "StatMetaSyncPolicyRequest",
          "StatMetaSyncPolicyResponse", "ListMetaSyncPoliciesRequest",
          "ListMetaSyncPoliciesResponse", "CancelDatasetJobRequest", "CancelDatasetJobResponse",
          "StatDatasetJobRequest", "DatasetJobMeta", "StatDatasetJobResponse",
          "ListDatasetJobRequest", "ListDatasetJobResponse", "NamespaceManagerLogMeta",
          "CreateNamespaceGroupLog", "UpdateNamespaceGroupLog", "DeleteNamespaceGroupLog",
          "CreateNamespaceLog", "UpdateNamespaceLog", "DeleteNamespaceLog",
          "FinishCreateNamespaceLog", "FinishDeleteNamespaceLog", "CreateDatasetJobLog",
          "CreateMetaSyncPolicyLog", "DeleteMetaSyncPolicyLog", "UpdateMetaSyncPolicyLog",
          "CancelDatasetJobLog", "FinishDatasetJobLog", "CleanDatasetJobLog",
          "MetaSyncPolicyMeta", "NamespaceManagerSnapshotAllocatedInodeRange",
          "NamespaceManagerSnapshotNamespaceGroup", "NamespaceManagerSnapshotNamespaceConfig"},
         {},
         {"NamespaceManagerService"}},
        {"master.proto", "tovrafs",
         {"authorization.proto", "common.proto", "disk_meta.proto", "block_meta.proto"},
         {"MasterRaftLogMeta", "CacheLayerUsage", "PoolUsage", "PoolInfo", "NodeInfo",
          "BgRecordInfo", "BgTrashInfo", "BgMigrateInfo", "CreateBgLog", "MigrateBgLog",
          "RemoveMigrateBgLog", "TrashBgLog", "AddNodeLog", "UpdateNodeLog", "DropNodeLog",
          "UpdatePoolLog", "HeartbeatRequest", "HeartbeatResponse", "QueryPoolRequest",
          "QueryPoolResponse", "QueryBgRequest", "QueryBgResponse", "ListBgRequest",
          "ListBgResponse", "RebuildClusterRequest", "RebuildClusterResponse", "AddNodeRequest",
          "AddNodeResponse", "RecoverNodeRequest", "RecoverNodeResponse", "CleanNodeRequest",
          "CleanNodeResponse", "DropNodeRequest", "DropNodeResponse", "ListNodeRequest",
          "ListNodeResponse", "ClientReportRequest", "ClientReportResponse"},
         {},
         {"DataControlService", "MasterClientService", "cluster_status", "bg_status",
          "task_status", "ns_status", "ClientControlService"}},
    };
    ASSERT_EQ(AllFiles().size(), layouts.size());
    for (const FileLayout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const FileDescriptor* file = File(layout.name);
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(layout.package, file->package());
        EXPECT_EQ(layout.imports, Imports(file));
        EXPECT_EQ(layout.messages, Messages(file));
        EXPECT_EQ(layout.enums, Enums(file));
        EXPECT_EQ(layout.services, Services(file));
    }
}

TEST(SchemaLayoutTest, NestedMessagesStandInsideTheirParents) {
    EXPECT_EQ("tovrafs.MetaEntryList.Entry",
              tovrafs::MetaEntryList_Entry::descriptor()->full_name());
    EXPECT_EQ("tovrafs.ListBlockResponse.BlockInfo",
              tovrafs::ListBlockResponse_BlockInfo::descriptor()->full_name());
    EXPECT_EQ("tovrafs.RevalidateNamespaceRequest.NamespaceVersion",
              tovrafs::RevalidateNamespaceRequest_NamespaceVersion::descriptor()->full_name());
    const auto* job = tovrafs::NamespaceJobMeta::descriptor();
    ASSERT_EQ(4, job->nested_type_count());
    EXPECT_EQ("DeleteFile", job->nested_type(0)->name());
    EXPECT_EQ("RmdirRecursive", job->nested_type(1)->name());
    EXPECT_EQ("RenameFile", job->nested_type(2)->name());
    EXPECT_EQ("RenameDirectory", job->nested_type(3)->name());
    const auto* group = tovrafs::NamespaceManagerSnapshotNamespaceGroup::descriptor();
    ASSERT_EQ(2, group->nested_type_count());
    EXPECT_EQ("Namespace", group->nested_type(0)->name());
    EXPECT_EQ("Group", group->nested_type(1)->name());
}

TEST(SchemaLayoutTest, ServicesListTheirMethodsInOrder) {
    const std::vector<std::pair<const ServiceDescriptor*, Names>> services = {
        {tovrafs::DataService::descriptor(),
         {"read(ReadDataRequest) -> ReadDataResponse",
          "write(WriteDataRequest) -> WriteDataResponse",
          "remove(RemoveDataRequest) -> RemoveDataResponse",
          "fetch(FetchDataRequest) -> FetchDataResponse",
          "warm(WarmDataRequest) -> WarmDataResponse",
          "evict(EvictDataRequest) -> EvictDataResponse",
          "stat(StatDataRequest) -> StatDataResponse",
          "query_warm_state(QueryWarmStateRequest) -> QueryWarmStateResponse",
          "query_evict_state(QueryEvictStateRequest) -> QueryEvictStateResponse"}},
        {tovrafs::NodeControlService::descriptor(),
         {"create_bg(CreateBgRequest) -> CreateBgResponse",
          "remove_bg(RemoveBgRequest) -> RemoveBgResponse",
          "update_bg(UpdateBgRequest) -> UpdateBgResponse",
          "check_node(CheckNodeRequest) -> CheckNodeResponse",
          "get_bg_entry(GetBgEntryRequest) -> GetBgEntryResponse",
          "list_bg_entry(ListBgEntryRequest) -> ListBgEntryResponse",
          "list_block(ListBlockRequest) -> ListBlockResponse",
          "query_migrate_state(QueryMigrateStateRequest) -> QueryMigrateStateResponse"}},
        {tovfsprod::agent::proto::MetricsService::descriptor(),
         {"report_metrics(ReportMetricsRequest) -> ReportMetricsResponse"}},
        {tovrafs::RaftControlService::descriptor(),
         {"check_leader(CheckLeaderRequest) -> CheckLeaderResponse",
          "add_peer(AddPeerRequest) -> AddPeerResponse",
          "remove_peer(RemovePeerRequest) -> RemovePeerResponse",
          "bootstrap(BootstrapRequest) -> BootstrapResponse"}},
        {tovrafs::NamespaceConfigService::descriptor(),
         {"query(QueryNamespaceRequest) -> QueryNamespaceResponse",
          "revalidate(RevalidateNamespaceRequest) -> RevalidateNamespaceResponse"}},
        {tovrafs::NamespaceService::descriptor(),
         {"lookup(LookupRequest) -> LookupResponse",
          "getattr(GetAttrRequest) -> GetAttrResponse",
          "setattr(SetAttrRequest) -> SetAttrResponse",
          "readdir(ReaddirRequest) -> ReaddirResponse",
          "create(CreateRequest) -> CreateResponse",
          "mkdir(MkdirRequest) -> MkdirResponse",
          "delete_path(DeletePathRequest) -> DeletePathResponse",
          "rename(RenameRequest) -> RenameResponse",
          "acquire_lease(AcquireLeaseRequest) -> AcquireLeaseResponse",
          "release_lease(ReleaseLeaseRequest) -> ReleaseLeaseResponse",
          "renew_lease(RenewLeaseRequest) -> RenewLeaseResponse",
          "allocate_unique_id(AllocateUniqueIdRequest) -> AllocateUniqueIdResponse"}},
        {tovrafs::NamespaceControlService::descriptor(),
         {"create_ns(CreateNsRequest) -> CreateNsResponse",
          "delete_ns(DeleteNsRequest) -> DeleteNsResponse",
          "query_ns(QueryNsRequest) -> QueryNsResponse",
          "warmup_dataset(WarmupNsDatasetRequest) -> WarmupNsDatasetResponse",
          "evict_dataset(EvictNsDatasetRequest) -> EvictNsDatasetResponse",
          "meta_sync_dataset(MetaSyncNsDatasetRequest) -> MetaSyncNsDatasetResponse",
          "cancel_dataset_job(CancelNsDatasetJobRequest) -> CancelNsDatasetJobResponse"}},
        {tovrafs::AuthorizationService::descriptor(),
         {"create_authgroup(CreateAuthGroupRequest) -> CreateAuthGroupResponse",
          "update_authgroup(UpdateAuthGroupRequest) -> UpdateAuthGroupResponse",
          "query_authgroup(QueryAuthGroupRequest) -> QueryAuthGroupResponse",
          "delete_authgroup(DeleteAuthGroupRequest) -> DeleteAuthGroupResponse",
          "create_auth(CreateAuthRequest) -> CreateAuthResponse",
          "update_auth(UpdateAuthRequest) -> UpdateAuthResponse",
          "query_auth(QueryAuthRequest) -> QueryAuthResponse",
          "delete_auth(DeleteAuthRequest) -> DeleteAuthResponse"}},
        {tovrafs::NamespaceManagerService::descriptor(),
         {"create_group(CreateNamespaceGroupRequest) -> CreateNamespaceGroupResponse",
          "update_group(UpdateNamespaceGroupRequest) -> UpdateNamespaceGroupResponse",
          "delete_group(DeleteNamespaceGroupRequest) -> DeleteNamespaceGroupResponse",
          "query_group(QueryNamespaceGroupRequest) -> QueryNamespaceGroupResponse",
          "create_namespace(CreateNamespaceRequest) -> CreateNamespaceResponse",
          "update_namespace(UpdateNamespaceRequest) -> UpdateNamespaceResponse",
          "delete_namespace(DeleteNamespaceRequest) -> DeleteNamespaceResponse",
          "query_namespace(QueryNamespaceWithNameRequest) -> QueryNamespaceWithNameResponse",
          "list_namespace(ListNamespaceWithNameRequest) -> ListNamespaceWithNameResponse",
          "warmup_dataset(WarmupDatasetRequest) -> WarmupDatasetResponse",
          "evict_dataset(EvictDatasetRequest) -> EvictDatasetResponse",
          "meta_sync_dataset(MetaSyncDatasetRequest) -> MetaSyncDatasetResponse",
          "create_meta_sync_policy(CreateMetaSyncPolicyRequest) -> CreateMetaSyncPolicyResponse",
          "delete_meta_sync_policy(DeleteMetaSyncPolicyRequest) -> DeleteMetaSyncPolicyResponse",
          "update_meta_sync_policy(UpdateMetaSyncPolicyRequest) -> UpdateMetaSyncPolicyResponse",
          "stat_meta_sync_policy(StatMetaSyncPolicyRequest) -> StatMetaSyncPolicyResponse",
          "list_meta_sync_policies(ListMetaSyncPoliciesRequest) -> ListMetaSyncPoliciesResponse",
          "cancel_dataset_job(CancelDatasetJobRequest) -> CancelDatasetJobResponse",
          "stat_dataset_job(StatDatasetJobRequest) -> StatDatasetJobResponse",
          "list_dataset_job(ListDatasetJobRequest) -> ListDatasetJobResponse"}},
        {tovrafs::DataControlService::descriptor(),
         {"heartbeat(HeartbeatRequest) -> HeartbeatResponse",
          "query_pool(QueryPoolRequest) -> QueryPoolResponse",
          "query_bg(QueryBgRequest) -> QueryBgResponse",
          "list_bg(ListBgRequest) -> ListBgResponse"}},
        {tovrafs::MasterClientService::descriptor(),
         {"rebuild_cluster(RebuildClusterRequest) -> RebuildClusterResponse",
          "add_node(AddNodeRequest) -> AddNodeResponse",
          "recover_node(RecoverNodeRequest) -> RecoverNodeResponse",
          "clean_node(CleanNodeRequest) -> CleanNodeResponse",
          "drop_node(DropNodeRequest) -> DropNodeResponse",
          "list_node(ListNodeRequest) -> ListNodeResponse"}},
        {tovrafs::cluster_status::descriptor(), {"default_method(HttpRequest) -> HttpResponse"}},
        {tovrafs::bg_status::descriptor(), {"default_method(HttpRequest) -> HttpResponse"}},
        {tovrafs::task_status::descriptor(), {"default_method(HttpRequest) -> HttpResponse"}},
        {tovrafs::ns_status::descriptor(), {"default_method(HttpRequest) -> HttpResponse"}},
        {tovrafs::ClientControlService::descriptor(),
         {"client_report(ClientReportRequest) -> ClientReportResponse"}},
    };
    for (const auto& [service, methods] : services) {
        SCOPED_TRACE(service->full_name());
        EXPECT_EQ(methods, Methods(service));
    }
}

// proto2, generic services on, no other option anywhere: no packed field, no json name, no
// deprecation. Every request carries a required RequestId req_id as field 1 and every response a
// required Status status as field 1, except the empty page messages.
TEST(SchemaLayoutTest, EveryFileFollowsTheProductConventions) {
    for (const FileDescriptor* file : AllFiles()) {
        SCOPED_TRACE(file->name());
        google::protobuf::FileDescriptorProto proto;
        file->CopyTo(&proto);
        EXPECT_EQ("", proto.syntax());
        google::protobuf::FileOptions expected_options;
        expected_options.set_cc_generic_services(true);
        EXPECT_EQ(expected_options.SerializeAsString(), proto.options().SerializeAsString());
        std::vector<const google::protobuf::DescriptorProto*> pending;
        for (const auto& message : proto.message_type()) {
            pending.push_back(&message);
        }
        while (!pending.empty()) {
            const auto* message = pending.back();
            pending.pop_back();
            EXPECT_FALSE(message->has_options()) << message->name();
            EXPECT_EQ(0, message->oneof_decl_size()) << message->name();
            for (const auto& field : message->field()) {
                EXPECT_FALSE(field.has_options()) << message->name() << "." << field.name();
            }
            for (const auto& nested : message->nested_type()) {
                pending.push_back(&nested);
            }
        }
        for (int s = 0; s < file->service_count(); ++s) {
            const ServiceDescriptor* service = file->service(s);
            for (int m = 0; m < service->method_count(); ++m) {
                const auto* request = service->method(m)->input_type();
                const auto* response = service->method(m)->output_type();
                SCOPED_TRACE(service->method(m)->full_name());
                if (request->full_name() == "tovrafs.HttpRequest") {
                    EXPECT_EQ(0, request->field_count());
                    EXPECT_EQ(0, response->field_count());
                    continue;
                }
                const FieldDescriptor* req_id = request->FindFieldByNumber(1);
                ASSERT_NE(nullptr, req_id);
                EXPECT_EQ("req_id", req_id->name());
                EXPECT_TRUE(req_id->is_required());
                EXPECT_EQ("tovrafs.RequestId", req_id->message_type()->full_name());
                const FieldDescriptor* status = response->FindFieldByNumber(1);
                ASSERT_NE(nullptr, status);
                EXPECT_EQ("status", status->name());
                EXPECT_TRUE(status->is_required());
                EXPECT_EQ("tovrafs.Status", status->message_type()->full_name());
            }
        }
    }
}

}  // namespace
