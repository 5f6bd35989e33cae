#include "common/super_namespace_config.h"

#include "common/types.h"

namespace tovrafs {

NamespaceConfig get_super_namespace_config() {
    NamespaceConfig config;
    config.set_nsid(SUPER_NAMESPACE_CONFIG_NSID);
    config.set_version(0);
    config.set_type(NAMESPACE_TYPE_ZOBS);
    config.set_source_endpoint("0.0.0.0:80");
    config.set_namespace_endpoint("namespace");
    config.set_group(1);
    config.set_inode_range(1);
    config.set_status(NAMESPACE_STATUS_CREATING);
    config.set_source_prefix("");
    config.set_replica_size(1);
    config.set_block_mode(false);
    ZobsConfig* zobs = config.mutable_zobs_config();
    zobs->set_bucket_name("super_namespace");
    zobs->set_access_key_id("");
    zobs->set_access_key_secret("");
    return config;
}

}  // namespace tovrafs
