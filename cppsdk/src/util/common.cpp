#include "cppsdk/include/zcesdk/common.h"

// The build may name the store's public domain and default host (cppsdk/CMakeLists.txt).
#ifndef ZCESDK_OFFICIAL_DOMAIN_SUFFIX
#define ZCESDK_OFFICIAL_DOMAIN_SUFFIX ".tovrazobs.com"
#endif
#ifndef ZCESDK_DEFAULT_ENDPOINT_HOST
#define ZCESDK_DEFAULT_ENDPOINT_HOST "cn-north-1.tovrazobs.com"
#endif

namespace zelno {
namespace zobs {
namespace cppsdk {

const char* const g_service_bucket_mock = "Zobs_Service_Bucket_Mock";
const char* const g_official_doamin_end = ZCESDK_OFFICIAL_DOMAIN_SUFFIX;
const char* const g_default_endpoint_host = ZCESDK_DEFAULT_ENDPOINT_HOST;
const char* const bucket_type_flat_str = "FLAT";
const char* const bucket_type_hierarchy_str = "HIERARCHY";
const char* const bucket_type_hierarchy_xh_str = "HIERARCHY_XH";
const char* const g_object_file_type_file = "File";
const char* const g_object_file_type_dir = "Directory";

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
