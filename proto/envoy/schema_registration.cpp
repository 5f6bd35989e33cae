// Keeps every xDS schema file, and the mesh schema, in each program that links the proto library.
//
// Each generated schema file registers its descriptor with the generated pool from a static
// initialiser of its own, but a file's object is linked from the library only when something
// references it. The discovery client finds these types by name (the type URL of a packed
// resource, the "@type" of the JSON configuration dump) before any code has touched their classes,
// so the proto library's link interface asks the linker for the table below, whose references pull
// in every file's object and with it that file's registration. The table is never read.

#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "proto/envoy/api/v2/cds.pb.h"
#include "proto/envoy/api/v2/cluster/outlier_detection.pb.h"
#include "proto/envoy/api/v2/core/address.pb.h"
#include "proto/envoy/api/v2/core/base.pb.h"
#include "proto/envoy/api/v2/discovery.pb.h"
#include "proto/envoy/api/v2/eds.pb.h"
#include "proto/envoy/api/v2/endpoint/endpoint.pb.h"
#include "proto/envoy/api/v2/lds.pb.h"
#include "proto/envoy/api/v2/listener/listener.pb.h"
#include "proto/envoy/api/v2/rds.pb.h"
#include "proto/envoy/api/v2/route/route.pb.h"
#include "proto/envoy/config/bootstrap/v2/bootstrap.pb.h"
#include "proto/envoy/config/filter/fault/v2/fault.pb.h"
#include "proto/envoy/config/filter/http/fault/v2/fault.pb.h"
#include "proto/envoy/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "proto/envoy/config/filter/network/zelno_proxy/zelno_specified_policy_config.pb.h"
#include "proto/envoy/service/discovery/v2/ads.pb.h"
#include "proto/envoy/type/percent.pb.h"
#include "proto/envoy/type/range.pb.h"
#include "proto/mesh/xds_lite.pb.h"

// The name is the one proto/CMakeLists.txt passes to the linker.
extern "C" const void* const tovra_xds_schema_files[] = {
    &descriptor_table_envoy_2fadmin_2fv2alpha_2fconfig_5fdump_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2fcds_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2fdiscovery_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2feds_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2flds_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2frds_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2fcluster_2foutlier_5fdetection_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2fcore_2faddress_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2fcore_2fbase_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2fendpoint_2fendpoint_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2flistener_2flistener_2eproto,
    &descriptor_table_envoy_2fapi_2fv2_2froute_2froute_2eproto,
    &descriptor_table_envoy_2fconfig_2fbootstrap_2fv2_2fbootstrap_2eproto,
    &descriptor_table_envoy_2fconfig_2ffilter_2ffault_2fv2_2ffault_2eproto,
    &descriptor_table_envoy_2fconfig_2ffilter_2fhttp_2ffault_2fv2_2ffault_2eproto,
    &descriptor_table_envoy_2fconfig_2ffilter_2fnetwork_2fzelno_5fproxy_2fzelno_5fspecified_5fpolicy_5fconfig_2eproto,
    &descriptor_table_envoy_2fconfig_2ffilter_2fnetwork_2fhttp_5fconnection_5fmanager_2fv2_2fhttp_5fconnection_5fmanager_2eproto,
    &descriptor_table_envoy_2fservice_2fdiscovery_2fv2_2fads_2eproto,
    &descriptor_table_envoy_2ftype_2fpercent_2eproto,
    &descriptor_table_envoy_2ftype_2frange_2eproto,
    &descriptor_table_mesh_2fxds_5flite_2eproto,
};
