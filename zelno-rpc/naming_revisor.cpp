#include "zelno-rpc/naming_revisor.h"

namespace zelno {
namespace rpc {

Extension<const NamingRevisor>* NamingRevisorExtension() {
    return Extension<const NamingRevisor>::instance();
}

}  // namespace rpc
}  // namespace zelno
