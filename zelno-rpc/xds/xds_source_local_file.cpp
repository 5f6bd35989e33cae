#include "zelno-rpc/xds/xds_source_local_file.h"

#include <errno.h>
#include <stdlib.h>

#include <gflags/gflags.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "base/errno.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "zelno-rpc/xds/xds_util.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace xds {

DEFINE_string(xds_local_file, "", "xds json config local file");

namespace {

const int kPollIntervalUs = 10000;

}  // namespace

XdsSourceLocalFile::XdsSourceLocalFile() : _tid(0), _actions(nullptr) {}

XdsSourceLocalFile::~XdsSourceLocalFile() { Stop(); }

int XdsSourceLocalFile::Init(XdsConfigActions* actions) {
    _actions = actions;
    _xds_file = FLAGS_xds_local_file;
    if (_xds_file.empty()) {
        const char* from_env = getenv("XDS_LOCAL_FILE");
        if (from_env != nullptr) {
            _xds_file = from_env;
        }
    }
    if (_xds_file.empty()) {
        return DISABLE_XDS_MANAGER;
    }
    if (!base::PathExists(base::FilePath(_xds_file))) {
        LOG(ERROR) << "[xds] No such xds local file " << QuotedFileName();
        return INIT_XDS_SOURCE_ERROR;
    }
    if (_xds_fw.init(_xds_file.c_str()) != 0) {
        LOG(ERROR) << "[xds] Fail to init xds file watcher on " << QuotedFileName();
        return INIT_XDS_SOURCE_ERROR;
    }
    return 0;
}

int XdsSourceLocalFile::Start() {
    const int rc = zthread_start_urgent(&_tid, nullptr, Runnable<XdsSourceLocalFile>::RunThis, this);
    if (rc != 0) {
        _tid = 0;
        LOG(ERROR) << "[xds] Fail to create zthread:" << berror(rc);
        return -1;
    }
    WaitForFirstXdsConfigs();
    return 0;
}

int XdsSourceLocalFile::WaitForFirstXdsConfigs() {
    const int rc = _actions->WaitForFirstXdsConfigs();
    if (rc == 0) {
        return 0;
    }
    if (rc == ENODATA) {
        LOG(WARNING) << "[xds] xds configs is empty!";
    }
    LOG(ERROR) << "[xds] Fail to WaitForFirstXdsConfigs: " << berror(rc);
    return -1;
}

int XdsSourceLocalFile::Stop() {
    if (_tid != 0) {
        zthread_stop(_tid);
        zthread_join(_tid, nullptr);
        _tid = 0;
    }
    return 0;
}

void XdsSourceLocalFile::Run() {
    XdsParser(base::FileWatcher::UPDATED);
    while (!zthread_stopped(zthread_self())) {
        const base::FileWatcher::Change change = _xds_fw.check_and_consume();
        if (change == base::FileWatcher::DELETED) {
            LOG(ERROR) << "[xds] " << QuotedFileName() << " was deleted";
            XdsParser(change);
        } else if (change == base::FileWatcher::UPDATED || change == base::FileWatcher::CREATED) {
            LOG(INFO) << "[xds] " << QuotedFileName() << " was changed";
            XdsParser(change);
        }
        if (zthread_usleep(kPollIntervalUs) != 0) {
            if (errno != ESTOP) {
                PLOG(ERROR) << "[xds] Fail to sleep";
            }
            return;
        }
    }
}

int XdsSourceLocalFile::XdsParser(base::FileWatcher::Change change) {
    LdsConfigMap lds;
    RdsConfigMap rds;
    CdsConfigMap cds;
    if (change == base::FileWatcher::UNCHANGED) {
        return 0;
    }
    if (change != base::FileWatcher::DELETED) {
        const int rc = XdsParserImpl(lds, rds, cds);
        if (rc != 0) {
            LOG(ERROR) << "[xds] Fail to parser xds config file " << QuotedFileName()
                       << " rc:" << rc;
            _actions->EndWait(ENODATA);
            return -1;
        }
    }
    std::vector<std::string> scratch;
    _actions->ResetCdsConfigs(cds);
    _actions->ResetLdsConfigs(lds, scratch);
    _actions->ResetRdsConfigs(rds);
    _actions->EndWait(0);
    return 0;
}

namespace {

// Inserts one resource under its name unless the name is taken; the first of a name wins.
template <typename Map, typename Message, typename Member>
void Insert(Map& map, const std::string& version, const Message& message, Member member) {
    const std::string& name = message.name();
    if (map.find(name) != map.end()) {
        return;
    }
    typename Map::mapped_type record;
    record.version_info = version;
    record.*member = std::make_shared<Message>(message);
    map.emplace(name, std::move(record));
}

// Parses one section and inserts its static elements (empty version), then its dynamic ones;
// returns the number of elements seen, inserted or not.
template <typename Section, typename StaticList, typename DynamicList, typename ResourceOf,
          typename Map, typename Member>
int CollectSection(const std::string& bytes, StaticList (Section::*statics)() const,
                   DynamicList (Section::*dynamics)() const, ResourceOf resource_of,
                   Member member, Map& map) {
    Section section;
    if (!section.ParsePartialFromString(bytes)) {
        return 0;
    }
    int count = 0;
    for (const auto& element : (section.*statics)()) {
        Insert(map, "", resource_of(element), member);
        ++count;
    }
    for (const auto& element : (section.*dynamics)()) {
        Insert(map, element.version_info(), resource_of(element), member);
        ++count;
    }
    return count;
}

}  // namespace

int XdsSourceLocalFile::XdsParserImpl(LdsConfigMap& lds, RdsConfigMap& rds, CdsConfigMap& cds) {
    std::string text;
    if (!base::ReadFileToString(base::FilePath(_xds_file), &text)) {
        LOG(ERROR) << "[xds] Fail to read xds file " << QuotedFileName();
        return -1;
    }
    {
        rapidjson::Document document;
        document.Parse(text.c_str());
        if (document.HasParseError() || !document.IsObject()) {
            // The file may hold secrets of the mesh: its size and the error's place, never its
            // content, go to the log.
            LOG(ERROR) << "[xds] Fail to parse xds file " << QuotedFileName() << " ("
                       << text.size() << " bytes, "
                       << (document.HasParseError()
                               ? std::string(rapidjson::GetParseError_En(document.GetParseError())) +
                                     " at offset " + std::to_string(document.GetErrorOffset())
                               : std::string("root is not an object"))
                       << ")";
            return -1;
        }
    }
    envoy::admin::v2alpha::ConfigDump dump;
    std::string error;
    if (!JsonToProtobufMessage(text, dump, error)) {
        LOG(ERROR) << "[xds] Fail to convert xds json config into ConfigDump protobuf message json: "
                   << QuotedFileName() << " (" << text.size() << " bytes)";
        return -1;
    }
    int listeners = 0;
    int routes = 0;
    int clusters = 0;
    using namespace envoy::admin::v2alpha;
    for (const zelno::protobuf::Any& section : dump.configs()) {
        const std::string type = TypeNameOfUrl(section.type_url());
        if (type == ListenersConfigDump::descriptor()->full_name()) {
            listeners += CollectSection<ListenersConfigDump>(
                section.value(), &ListenersConfigDump::static_listeners,
                &ListenersConfigDump::dynamic_active_listeners,
                [](const auto& element) -> const envoy::api::v2::Listener& {
                    return element.listener();
                },
                &ListenerConfig::listener, lds);
        } else if (type == RoutesConfigDump::descriptor()->full_name()) {
            routes += CollectSection<RoutesConfigDump>(
                section.value(), &RoutesConfigDump::static_route_configs,
                &RoutesConfigDump::dynamic_route_configs,
                [](const auto& element) -> const envoy::api::v2::RouteConfiguration& {
                    return element.route_config();
                },
                &RouteConfigurationConfig::route_config, rds);
        } else if (type == ClustersConfigDump::descriptor()->full_name()) {
            clusters += CollectSection<ClustersConfigDump>(
                section.value(), &ClustersConfigDump::static_clusters,
                &ClustersConfigDump::dynamic_active_clusters,
                [](const auto& element) -> const envoy::api::v2::Cluster& {
                    return element.cluster();
                },
                &ClusterConfig::cluster, cds);
        }
    }
    LOG(INFO) << "[xds] Parse xds local config stats lds success:" << listeners
              << " lds invalid:0 rds success:" << routes << " rds invalid:0 cds success:"
              << clusters << " cds invalid:0";
    return 0;
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
