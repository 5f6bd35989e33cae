#include "cppsdk/include/zcesdk/client_options.h"

#include "cppsdk/include/zcesdk/common.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

ClientOptions::ClientOptions() : endpoint(std::string("http://") + g_default_endpoint_host) {}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
