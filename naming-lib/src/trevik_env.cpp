#include "naming-lib/src/trevik_env.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "naming-lib/src/trevik_naming.h"

namespace {

const char G_ZNS_TAG_DELIMITER[] = {'@', '%'};
const char G_ZNS_OPTION_PREFIX_DELIMITER[] = {'#', '-'};
const char G_MESH_MODE_OPTION[] = "mode=mesh";

std::vector<std::pair<std::string, std::string>>& CapturedOptions() {
    static std::vector<std::pair<std::string, std::string>> options;
    return options;
}

std::once_flag g_env_once;

ClientInfo& ProcessClientInfo() {
    static ClientInfo info;
    return info;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The second piece of item split at "=", when exactly two pieces result.
bool TakeTagValue(const std::string& item, std::string* value) {
    std::vector<std::string> pieces;
    split_options(item, pieces, '=');
    if (pieces.size() != 2) {
        return false;
    }
    *value = pieces[1];
    return true;
}

// The first of the delimiters that occurs in text, and where; npos when none does.
size_t FindFirstOf(const std::string& text, const char* delimiters, size_t count, char* found) {
    for (size_t i = 0; i < count; ++i) {
        const size_t at = text.find(delimiters[i]);
        if (at != std::string::npos) {
            *found = delimiters[i];
            return at;
        }
    }
    return std::string::npos;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_naming_options_from_env() {
    auto get = [](const char* name, std::string* value) {
        const char* text = getenv(name);
        if (text == nullptr) return false;
        *value = text;
        return true;
    };
    std::string zns_lidc, olm_lidc, zns_product, olm_product, olm_pidc, olm_from_env;
    const bool has_zns_lidc = get("ZNS_LIDC", &zns_lidc);
    const bool has_olm_lidc = get("OLM_LIDC", &olm_lidc);
    const bool has_zns_product = get("ZNS_PRODUCT", &zns_product);
    const bool has_olm_product = get("OLM_PRODUCT", &olm_product);
    const bool has_olm_pidc = get("OLM_PIDC", &olm_pidc);
    const bool has_olm_from_env = get("OLM_FROM_ENV", &olm_from_env);
    std::string isp, productline, platform;
    bool has_isp = false, has_productline = false, has_platform = false;
    std::string tags;
    if (get("CORVEX_INSTANCE_TAGS", &tags)) {
        std::vector<std::string> items;
        split_options(Lower(tags), items, ',');
        for (const std::string& item : items) {
            if (item.compare(0, 4, "isp=") == 0) {
                has_isp |= TakeTagValue(item, &isp);
            } else if (item.compare(0, 12, "productline=") == 0) {
                has_productline |= TakeTagValue(item, &productline);
            } else if (item.compare(0, 9, "platform=") == 0) {
                has_platform |= TakeTagValue(item, &platform);
            }
        }
    }
    std::vector<std::pair<std::string, std::string>> options;
    if (has_zns_lidc) options.emplace_back("ZNS_LIDC", zns_lidc);
    if (has_olm_lidc) options.emplace_back("OLM_LIDC", olm_lidc);
    if (has_olm_pidc) options.emplace_back("OLM_PIDC", olm_pidc);
    if (has_zns_product) options.emplace_back("ZNS_PRODUCT", zns_product);
    if (has_olm_product) options.emplace_back("OLM_PRODUCT", olm_product);
    if (has_olm_from_env) options.emplace_back("OLM_FROM_ENV", olm_from_env);
    if (has_isp) options.emplace_back("PALLIX_ISP", isp);
    if (has_productline) options.emplace_back("PALLIX_PRODUCTLINE", productline);
    if (has_platform) options.emplace_back("PALLIX_PLATFORM", platform);
    return options;
}

int __parse_env() {
    std::call_once(g_env_once, [] { CapturedOptions() = read_naming_options_from_env(); });
    return 0;
}

int __sync_naming_options(LocalNamingRequest* request) {
    if (request == nullptr) {
        return -1;
    }
    for (const auto& option : CapturedOptions()) {
        NamingOption* added = request->add_options();
        added->set_key(option.first);
        added->set_value(option.second);
    }
    return 0;
}

void split_options(const std::string& s, std::vector<std::string>& tokens, char delimiter) {
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(delimiter, start);
        if (end == std::string::npos) {
            end = s.size();
        }
        if (end > start) {
            tokens.push_back(s.substr(start, end - start));
        }
        start = end + 1;
    }
}

bool has_mesh_znsoption(const std::string& zns_options) {
    std::vector<std::string> items;
    split_options(Lower(zns_options), items, ',');
    return std::find(items.begin(), items.end(), G_MESH_MODE_OPTION) != items.end();
}

std::string get_mesh_service_name(const std::string& service_name) {
    char tag_delimiter = 0;
    const size_t tag_at = FindFirstOf(service_name, G_ZNS_TAG_DELIMITER, 2, &tag_delimiter);
    if (tag_at == std::string::npos) {
        return service_name;
    }
    const std::string option_part = service_name.substr(0, tag_at);
    const std::string service = service_name.substr(tag_at + 1);
    char prefix_delimiter = 0;
    const size_t prefix_at =
        FindFirstOf(option_part, G_ZNS_OPTION_PREFIX_DELIMITER, 2, &prefix_delimiter);
    if (prefix_at == std::string::npos) {
        return service_name;
    }
    if (!has_mesh_znsoption(option_part.substr(prefix_at + 1))) {
        return service_name;
    }
    const char* pod = getenv("KUBERNETES_POD_NAME");
    const char* name_space = getenv("KUBERNETES_NAMESPACE");
    std::string pod_name, namespace_name;
    if (pod != nullptr || name_space != nullptr) {
        if (pod == nullptr || name_space == nullptr) {
            return service_name;
        }
        pod_name = pod;
        namespace_name = name_space;
    } else {
        const char* container = getenv("CORVEX_CONTAINER_ID");
        if (container == nullptr) {
            return service_name;
        }
        pod_name = container;
        const char* corvex_namespace = getenv("CORVEX_NAMESPACE");
        namespace_name = corvex_namespace != nullptr ? corvex_namespace : "corvex";
    }
    return option_part + ",mesh_pod=" + pod_name + ",mesh_namespace=" + namespace_name +
           tag_delimiter + service;
}

ClientInfo* __get_client_info() {
    ClientInfo& info = ProcessClientInfo();
    if (!info.has_type()) {
        info.set_type(CLIENT_TYPE_NAMING_LIB);
    }
    return &info;
}

void __debug_print_option(google::protobuf::RepeatedPtrField<NamingOption>* options) {
    if (options == nullptr) return;
    printf("OPTIONS:\n");
    for (const NamingOption& option : *options) {
        printf("    [%s]:%s\n", option.key().c_str(), option.value().c_str());
    }
}

namespace trevik {

int set_client_info(int client_type, const char* client_name, const char* desc) {
    if (client_type < 0 || client_type >= CLIENT_TYPE_MAX) {
        return -1;
    }
    ClientInfo& info = ProcessClientInfo();
    info.set_type(client_type);
    if (client_name != nullptr) info.set_name(client_name);
    if (desc != nullptr) info.set_description(desc);
    return 0;
}

}  // namespace trevik
