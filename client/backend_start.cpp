#include "client/backend_start.h"

#include <gflags/gflags.h>

#include "base/logging.h"
#include "client/backend_client.h"
#include "client/cluster_backend.h"
#include "client/zobs_backend_client.h"
#include "common/data_client.h"

DEFINE_string(tovrafs_client_backend_mode, "tovra", "valid values (zobs, tovra)");

namespace tovrafs {

int init_backend_client() {
    const std::string mode = FLAGS_tovrafs_client_backend_mode;
    if (mode == "tovra") {
        g_backend_client = TovraBackendClient::GetInstance();
        if (start_data_client() != 0) {
            LOG(ERROR) << "start data client failed";
            return -1;
        }
        LOG(INFO) << "Success start data client";
        return 0;
    }
    if (mode == "zobs") {
        g_backend_client = ZobsBackendClient::GetInstance();
        return 0;
    }
    LOG(ERROR) << "invalid backend_mode: " << mode;
    return -1;
}

}  // namespace tovrafs
