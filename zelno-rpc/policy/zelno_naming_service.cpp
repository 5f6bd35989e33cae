#include "zelno-rpc/policy/zelno_naming_service.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <gflags/gflags.h>
#include <google/protobuf/util/message_differencer.h>

#include "base/endpoint.h"
#include "base/logging.h"
#include "base/strings/percent_encoding.h"
#include "naming-lib/src/trevik_naming.h"
#include "protobuf-json/src/json_to_pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/mesh_env.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/naming_revisor.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/xds/xds_manager.h"
#include "zvar/reducer.h"

DEFINE_uint64(zns_timeout_ms, 0, "Query zns timeout value, 0 means use zns's default value");
DEFINE_string(zns_separator, ";", "Split different zns in the zns list");
DEFINE_string(zns_local_mock_dir, "", "mock ZnsOutput by local config");
DEFINE_bool(zrpc_ignore_zns_status, false, "Ignore instance status in ZNS");
DEFINE_bool(enable_zns_safe_query, false, "Enable zns safe query");
DEFINE_bool(enable_mesh, true, "mesh switch for user");
DEFINE_int32(call_mesh_timeout_ms, 30, "call mesh http timeout ms");
DEFINE_uint64(zns_hacker_block_times, 24, "block zns hacker times if zns hacker resolve failed");
DEFINE_int32(zns_xds_lite_block_times, 12,
             "block zns xds lite query times if this zns is not hijacked by mesh");
DEFINE_int32(zns_xds_lite_ignore_mesh_version_times, 10,
             "ignore mesh version times when get mesh config from sidecar");

namespace zelno {
namespace rpc {
namespace policy {

namespace {

const char MESH_MODE_ZNS_OPTION[] = "mode=mesh";
const char MESH_MODE_ZNS_TAG[] = "mode:mesh";

std::atomic<GetInstanceByServiceFunc> get_instance_by_service_func{
    static_cast<GetInstanceByServiceFunc>(&trevik::get_instance_by_service)};

bool ValidateEnableZnsSafeQuery(const char*, bool value) {
    get_instance_by_service_func.store(
        value ? &trevik::get_instance_by_service_safe
              : static_cast<GetInstanceByServiceFunc>(&trevik::get_instance_by_service));
    return true;
}

// Switching the mesh at run time starts or stops the xDS manager (when one was made).
bool ValidateEnableMesh(const char*, bool value) {
    xds::XdsManager::DynamicEnableMesh(value);
    return true;
}

const bool zrpc_ignore_zns_status_validated =
    RegisterFlagValidatorOrDie(&FLAGS_zrpc_ignore_zns_status, PassValidate);
const bool enable_zns_safe_query_validated =
    RegisterFlagValidatorOrDie(&FLAGS_enable_zns_safe_query, ValidateEnableZnsSafeQuery);
const bool enable_mesh_validated = RegisterFlagValidatorOrDie(&FLAGS_enable_mesh, ValidateEnableMesh);

zvar::Adder<unsigned int>& MeshVersionNotMatchCounter() {
    static zvar::Adder<unsigned int>* counter =
        new zvar::Adder<unsigned int>("xds_lite_mesh_version_not_match_mesh_conf");
    return *counter;
}

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(begin, end - begin + 1);
}

// The list split at the separator (a substring), each piece trimmed, empty pieces kept. An empty
// separator does not split.
std::vector<std::string> SplitNames(const std::string& list) {
    std::vector<std::string> names;
    const std::string separator = FLAGS_zns_separator;
    if (separator.empty()) {
        names.push_back(Trim(list));
        return names;
    }
    size_t start = 0;
    for (;;) {
        const size_t at = list.find(separator, start);
        if (at == std::string::npos) {
            names.push_back(Trim(list.substr(start)));
            return names;
        }
        names.push_back(Trim(list.substr(start, at - start)));
        start = at + separator.size();
    }
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "+" is a blank, "%xx" its byte, anything else as it stands.
std::string FormDecode(const std::string& text) {
    std::string plus_as_blank = text;
    std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
    return base::PercentDecode(plus_as_blank);
}

// A mock file name must stay inside the mock directory.
bool IsSafeMockName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

GetInstanceByServiceFunc CurrentGetInstanceByServiceFunc() {
    return get_instance_by_service_func.load();
}

// ---- the sidecar's zns endpoint ----------------------------------------------------------------

void ZelnoNamingServiceHacker::SplitZnsOptions(const std::string& options, char delimiter,
                                               std::vector<std::string>& options_out) {
    size_t start = 0;
    while (start <= options.size()) {
        size_t end = options.find(delimiter, start);
        if (end == std::string::npos) end = options.size();
        if (end > start) options_out.push_back(options.substr(start, end - start));
        start = end + 1;
    }
}

void ZelnoNamingServiceHacker::ParseServiceName(const std::string& service_name,
                                                size_t& option_prefix_delim_pos,
                                                size_t& tag_delimiter_pos,
                                                std::vector<std::string>& options) {
    options.clear();
    option_prefix_delim_pos = std::string::npos;
    tag_delimiter_pos = service_name.find('@');
    if (tag_delimiter_pos == std::string::npos) {
        tag_delimiter_pos = service_name.find('%');
    }
    if (tag_delimiter_pos == std::string::npos) {
        return;
    }
    const std::string head_part = service_name.substr(0, tag_delimiter_pos);
    option_prefix_delim_pos = head_part.find('#');
    if (option_prefix_delim_pos == std::string::npos) {
        option_prefix_delim_pos = head_part.find('-');
    }
    if (option_prefix_delim_pos == std::string::npos) {
        tag_delimiter_pos = std::string::npos;
        return;
    }
    SplitZnsOptions(Lower(head_part.substr(option_prefix_delim_pos + 1)), ',', options);
}

bool ZelnoNamingServiceHacker::HasMeshZnsOption(const std::string& service_name) {
    if (service_name.find(MESH_MODE_ZNS_OPTION) == std::string::npos) {
        return false;
    }
    size_t option_at = 0;
    size_t tag_at = 0;
    std::vector<std::string> options;
    ParseServiceName(service_name, option_at, tag_at, options);
    return std::find(options.begin(), options.end(), MESH_MODE_ZNS_OPTION) != options.end();
}

void ZelnoNamingServiceHacker::RemoveMeshZnsOption(std::string& service_name) {
    if (service_name.find(MESH_MODE_ZNS_OPTION) == std::string::npos) {
        return;
    }
    size_t option_at = 0;
    size_t tag_at = 0;
    std::vector<std::string> options;
    ParseServiceName(service_name, option_at, tag_at, options);
    if (options.empty()) {
        return;
    }
    const std::string head = Lower(service_name.substr(0, option_at));
    if (options.size() == 1 && options[0] == MESH_MODE_ZNS_OPTION && head != "smartzns" &&
        head != "group.smartzns") {
        service_name = service_name.substr(tag_at + 1);
        return;
    }
    std::string kept;
    for (const std::string& option : options) {
        if (option == MESH_MODE_ZNS_OPTION) continue;
        if (!kept.empty()) kept += ",";
        kept += option;
    }
    service_name = service_name.substr(0, option_at + 1) + kept + service_name.substr(tag_at);
}

void ZelnoNamingServiceHacker::Init() {
    const char* address = getenv("MESH_ZNS_ADDRESS");
    if (address == nullptr) {
        return;
    }
    _mesh_zns_address = address;
    if (!IsLocalSidecarAddress(_mesh_zns_address)) {
        LOG(ERROR) << "Refuse MESH_ZNS_ADDRESS=" << _mesh_zns_address
                   << ": the sidecar must be on this host";
        return;
    }
    _options.protocol = PROTOCOL_HTTP;
    _options.timeout_ms = FLAGS_call_mesh_timeout_ms;
    std::unique_ptr<Channel> channel(new Channel);
    if (channel->Init(_mesh_zns_address.c_str(), &_options) != 0) {
        return;
    }
    _mesh_channel = std::move(channel);
}

int ZelnoNamingServiceHacker::GetServiceConf(const char* service_name,
                                             std::vector<ServerNode>* servers,
                                             std::map<std::string, std::string>* service_conf) {
    if (_mesh_channel == nullptr) {
        return -1;
    }
    Controller cntl;
    const std::string uri =
        std::string("/zns_service_conf?zns_name=") + base::PercentEncode(service_name, false);
    cntl.http_request().uri().SetHttpURL(uri);
    _mesh_channel->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    if (cntl.Failed()) {
        LOG(WARNING) << "call mesh http " << uri << " fail, service_name=" << service_name
                     << " err=" << cntl.ErrorText();
        return -1;
    }
    const std::string body = cntl.response_attachment().to_string();
    LOG(INFO) << "zns output: " << body;
    ZnsOutput output;
    std::string error;
    if (!JsonToProtoMessage(body, &output, &error)) {
        LOG(WARNING) << "mesh zns error: " << error << ", response: " << body;
        return -1;
    }
    if (output.instance_size() == 0) {
        return -1;
    }
    const ZnsInstance& first = output.instance(0);
    if (first.status() == 0 && first.tag() == "MESH") {
        LOG(INFO) << "mesh zns resolve: " << service_name << ", mesh addr: " << _mesh_zns_address
                  << ", instance addr: " << first.host_ip() << ":" << first.port()
                  << ", service_conf: " << first.extra();
        base::EndPoint point;
        // The sidecar redirects every call: only an address on this host is followed.
        if (base::str2endpoint(first.host_ip().c_str(), first.port(), &point) != 0 ||
            !IsLocalSidecarAddress(first.host_ip())) {
            LOG(WARNING) << "mesh address to endpoint fail, address=" << first.host_ip() << ":"
                         << first.port();
            return -1;
        }
        servers->push_back(ServerNode(point, "MESH"));
        service_conf->emplace("", first.extra());
        return 0;
    }
    service_conf->clear();
    for (const ZnsInstance& instance : output.instance()) {
        if (instance.tag() == "MESH_LITE") {
            service_conf->emplace(instance.service_name(), instance.extra());
        }
    }
    return service_conf->empty() ? -1 : 1;
}

std::shared_ptr<ZelnoNamingServiceHacker> Hacker() {
    static std::once_flag once;
    static std::shared_ptr<ZelnoNamingServiceHacker>* hacker = nullptr;
    std::call_once(once, [] {
        hacker = new std::shared_ptr<ZelnoNamingServiceHacker>(new ZelnoNamingServiceHacker);
        (*hacker)->Init();
    });
    return *hacker;
}

// ---- the naming source -------------------------------------------------------------------------

ZelnoNamingService::ZelnoNamingService(bool enable_mesh)
    : _block_hacker_times(0),
      _block_xds_lite_times(0),
      _is_mesh_mode(false),
      _enable_mesh(enable_mesh),
      _xds_lite_ignore_mesh_version_times(0),
      _xds_lite(std::make_shared<XDSLite>()) {}

ZelnoNamingService::~ZelnoNamingService() {}

void ZelnoNamingService::Describe(std::ostream& os, const DescribeOptions&) const {
    os << (_enable_mesh ? "zns" : "zns_without_mesh");
}

NamingService* ZelnoNamingService::New() const { return new ZelnoNamingService(_enable_mesh); }

void ZelnoNamingService::Destroy() { delete this; }

std::string ZelnoNamingService::ExtractByDelimiter(std::string* text, char delimiter) {
    const size_t at = text->find(delimiter);
    if (at == std::string::npos) {
        return std::string();
    }
    std::string rest = text->substr(at + 1);
    text->resize(at);
    return rest;
}

void ZelnoNamingService::BuildParamMap(std::string* service_name,
                                       std::map<std::string, std::string>* params) {
    const std::string query = ExtractByDelimiter(service_name, '?');
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string field = query.substr(start, end - start);
        start = end + 1;
        if (field.empty()) continue;
        const size_t equal = field.find('=');
        const std::string key = FormDecode(field.substr(0, equal));
        const std::string value =
            equal == std::string::npos ? std::string() : FormDecode(field.substr(equal + 1));
        (*params)[key] = value;
    }
}

int ZelnoNamingService::Init(std::string* service_name) {
    std::map<std::string, std::string> params;
    BuildParamMap(service_name, &params);
    const std::string revisor = params["revisor"];
    if (revisor.empty()) {
        return 0;
    }
    return InitRevisor(*service_name, revisor, params["revisorConf"]) == 0 ? 0 : -1;
}

int ZelnoNamingService::InitRevisor(const std::string& service_name, const std::string& revisor,
                                    const std::string& revisor_conf) {
    const NamingRevisor* prototype = NamingRevisorExtension()->Find(revisor.c_str());
    if (prototype == nullptr) {
        LOG(ERROR) << "NamingRevisor " << revisor << " not found for the service "
                   << service_name;
        return -1;
    }
    _revisor.reset(prototype->New());
    if (_revisor == nullptr) {
        LOG(ERROR) << "Fail to create NamingRevisor " << revisor << " for the service "
                   << service_name;
        return -1;
    }
    if (_revisor->Init(service_name, revisor_conf) != 0) {
        LOG(ERROR) << "Fail to init revisor " << revisor << ", service is " << service_name
                   << ", config is " << revisor_conf;
        _revisor.reset();
        return -1;
    }
    return 0;
}

int ZelnoNamingService::GetZnsOutputLocally(const std::string& service_name, ZnsOutput* output) {
    std::string name = service_name;
    const std::string main_suffix = ":main";
    if (name.size() > main_suffix.size() &&
        name.compare(name.size() - main_suffix.size(), main_suffix.size(), main_suffix) == 0) {
        name.resize(name.size() - main_suffix.size());
    }
    if (!IsSafeMockName(name)) {
        LOG(WARNING) << "Refuse the mock file name `" << name << "': it leaves "
                     << FLAGS_zns_local_mock_dir;
        return 1;
    }
    const std::string path = FLAGS_zns_local_mock_dir + "/" + name;
    std::ifstream file(path);
    if (!file.is_open()) {
        return 1;
    }
    std::stringstream content;
    content << file.rdbuf();
    std::string error;
    if (!JsonToProtoMessage(content.str(), output, &error)) {
        LOG(WARNING) << "Fail to parse ZnsOutput from " << path << ": " << error;
        return trevik::TREVIK_INPUT_ERROR_PARAM;
    }
    return 0;
}

int ZelnoNamingService::GetInstanceByService(const char* service_name,
                                             std::vector<ServerNode>* servers) {
    ZnsInput input;
    input.set_service_name(service_name);
    const uint32_t timeout_ms = static_cast<uint32_t>(FLAGS_zns_timeout_ms);
    if (timeout_ms != 0) {
        input.set_timeout_ms(timeout_ms);
    }
    ZnsOutput output;
    int rc = 1;
    if (!FLAGS_zns_local_mock_dir.empty()) {
        rc = GetZnsOutputLocally(service_name, &output);
    }
    if (rc == 1) {
        rc = get_instance_by_service_func.load()(input, &output, false);
    }
    if (rc != 0) {
        if (rc == trevik::TREVIK_SERVICE_BEYOND_THRSHOLD) {
            LOG(WARNING) << trevik::error_to_string(rc);
        } else {
            LOG(WARNING) << "Fail to get servers of `" << service_name << "', "
                         << trevik::error_to_string(rc);
            return -1;
        }
    }
    if (output.instance_size() == 0) {
        LOG(WARNING) << "No server attached to `" << service_name << "'";
        return 0;
    }
    const bool ignore_status = FLAGS_zrpc_ignore_zns_status ||
                               (_revisor != nullptr && _revisor->AllowUnhealthyInstance());
    for (const ZnsInstance& instance : output.instance()) {
        if (instance.status() != 0 && !ignore_status) {
            continue;
        }
        if (instance.port() <= 0) {
            LOG(WARNING) << "Invalid port=" << instance.port() << " of `" << service_name << "'";
        }
        base::EndPoint point;
        if (base::str2endpoint(instance.host_ip().c_str(), instance.port(), &point) != 0) {
            LOG(WARNING) << "Invalid ip=" << instance.host_ip();
            continue;
        }
        ServerNode node(point, instance.tag());
        node.offset = instance.offset();
        servers->push_back(node);
        if (_is_mesh_mode) {
            if (instance.tag() != MESH_MODE_ZNS_TAG) {
                _is_mesh_mode = false;
            } else {
                LOG(INFO) << "mesh zns resolve: " << service_name << ", mesh instance addr: "
                          << instance.host_ip() << ":" << instance.port()
                          << ", server extra conf: " << instance.extra();
                _service_conf.emplace("", instance.extra());
            }
        }
    }
    return 0;
}

void ZelnoNamingService::UniqueServers(std::vector<ServerNode>* servers) {
    if (servers->empty()) {
        return;
    }
    std::set<ServerNode> seen;
    // Signed: the back index steps below the front one to end the walk.
    long front = 0;
    long back = static_cast<long>(servers->size()) - 1;
    while (back >= front) {
        if (seen.insert((*servers)[front]).second) {
            ++front;
        } else {
            std::swap((*servers)[front], (*servers)[back]);
            --back;
        }
    }
    servers->resize(static_cast<size_t>(front));
}

int ZelnoNamingService::GetServers(const char* service_name, std::vector<ServerNode>* servers) {
    servers->clear();
    std::vector<std::string> names = SplitNames(service_name);
    if (_enable_mesh && FLAGS_enable_mesh) {
        for (const std::string& name : names) {
            if (!ZelnoNamingServiceHacker::HasMeshZnsOption(name)) {
                _is_mesh_mode = false;
            }
        }
    } else {
        for (std::string& name : names) {
            ZelnoNamingServiceHacker::RemoveMeshZnsOption(name);
        }
        _is_mesh_mode = false;
    }
    bool any_resolved = false;
    for (const std::string& name : names) {
        if (GetInstanceByService(name.c_str(), servers) == 0) {
            any_resolved = true;
        }
    }
    UniqueServers(servers);
    if (_revisor != nullptr && _revisor->Revise(servers, any_resolved) != 0) {
        LOG(ERROR) << "NamingRevisor report a failure on the service " << service_name;
        return -1;
    }
    return any_resolved ? 0 : -1;
}

int ZelnoNamingService::GetServiceConf(const char* service_name,
                                       std::vector<ServerNode>* servers,
                                       std::map<std::string, std::string>* service_conf) {
    if (_enable_mesh && FLAGS_enable_mesh) {
        if (_block_hacker_times >= FLAGS_zns_hacker_block_times) {
            _block_hacker_times = 0;
        }
        if (_hacker == nullptr) {
            _hacker = Hacker();
        }
        if (_block_hacker_times == 0) {
            if (_hacker->has_channel()) {
                const int rc = _hacker->GetServiceConf(service_name, servers, service_conf);
                if (rc == 0) {
                    return 0;
                }
                if (rc < 0) {
                    ++_block_hacker_times;
                }
            } else {
                ++_block_hacker_times;
            }
        } else {
            ++_block_hacker_times;
        }
    }
    _is_mesh_mode = true;
    _service_conf.clear();
    const int rc = GetServers(service_name, servers);
    if (_is_mesh_mode && !_service_conf.empty() && service_conf->empty()) {
        service_conf->swap(_service_conf);
    }
    _is_mesh_mode = false;
    return rc;
}

bool ZelnoNamingService::checkMeshConfDiff(const std::string& service_name,
                                           std::shared_ptr<mesh::MeshServiceDiscoveryInfo> msdi) {
    const std::shared_ptr<mesh::MeshServiceDiscoveryInfo>& last = _last_mesh_conf.msdi();
    if (last == nullptr || msdi == nullptr || last->mesh_version() != msdi->mesh_version()) {
        return false;
    }
    if (google::protobuf::util::MessageDifferencer::Equals(*last, *msdi)) {
        return false;
    }
    MeshVersionNotMatchCounter() << 1;
    LOG(ERROR) << "Zns:" << service_name << " mesh_version not changed, but mesh_conf changed"
               << " maybe trigger a bug in the control plane configuration delivery"
               << " xds_lite_mesh_version_not_match_mesh_conf_times:"
               << MeshVersionNotMatchCounter().get_value()
               << " mesh_version:" << msdi->mesh_version()
               << " last_mesh_conf:" << last->ShortDebugString()
               << " new_mesh_conf:" << msdi->ShortDebugString();
    return true;
}

int ZelnoNamingService::GetMeshConf(const char* service_name, std::vector<ServerNode>* servers,
                                    const MeshConf** mesh_conf) {
    if (!_enable_mesh || !FLAGS_enable_mesh || SplitNames(service_name).size() > 1) {
        return GetServers(service_name, servers);
    }
    if (_block_xds_lite_times >= FLAGS_zns_xds_lite_block_times) {
        _block_xds_lite_times = 0;
    }
    std::string name(service_name);
    ZelnoNamingServiceHacker::RemoveMeshZnsOption(name);
    if (_block_xds_lite_times != 0) {
        ++_block_xds_lite_times;
        return GetServers(name.c_str(), servers);
    }
    std::string version;
    if (_last_mesh_conf.msdi() != nullptr) {
        version = _last_mesh_conf.msdi()->mesh_version();
    }
    if (_xds_lite_ignore_mesh_version_times >= FLAGS_zns_xds_lite_ignore_mesh_version_times) {
        _xds_lite_ignore_mesh_version_times = 0;
        version.clear();
    }
    auto msdi = std::make_shared<mesh::MeshServiceDiscoveryInfo>();
    switch (_xds_lite->Query(name, version, *msdi)) {
    case XDSLite::Success: {
        const bool need_reload = checkMeshConfDiff(name, msdi);
        _last_mesh_conf.reset(msdi);
        _last_mesh_conf.set_need_reload(need_reload);
        *mesh_conf = &_last_mesh_conf;
        break;
    }
    case XDSLite::NotModified:
        // Nothing stored yet (a 307 before any configuration): nothing to hand on.
        if (_last_mesh_conf.msdi() != nullptr) {
            *mesh_conf = &_last_mesh_conf;
        }
        break;
    case XDSLite::SidecarError: {
        const std::shared_ptr<mesh::MeshServiceDiscoveryInfo> last = _last_mesh_conf.msdi();
        if (last == nullptr) {
            break;
        }
        if (last->traffic_mode() == mesh::PROXYLESS_MODE) {
            *mesh_conf = &_last_mesh_conf;
        } else if (last->traffic_mode() == mesh::PROXY_MODE &&
                   last->proxyless_backup_channels_size() > 0) {
            auto backup = std::make_shared<mesh::MeshServiceDiscoveryInfo>();
            backup->set_service_name(last->service_name());
            backup->set_mesh_version(last->mesh_version() + "_proxyless");
            backup->set_traffic_mode(mesh::PROXYLESS_MODE);
            backup->mutable_channels()->CopyFrom(last->proxyless_backup_channels());
            _last_mesh_conf.reset(backup);
            *mesh_conf = &_last_mesh_conf;
        } else {
            LOG(WARNING) << "Last conf is proxy mode but has no proxyless backup channels";
        }
        break;
    }
    case XDSLite::ServiceNotFound:
        ++_block_xds_lite_times;
        _last_mesh_conf.reset(std::shared_ptr<mesh::MeshServiceDiscoveryInfo>());
        break;
    default:
        _last_mesh_conf.reset(std::shared_ptr<mesh::MeshServiceDiscoveryInfo>());
        break;
    }
    ++_xds_lite_ignore_mesh_version_times;
    return GetServers(name.c_str(), servers);
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
